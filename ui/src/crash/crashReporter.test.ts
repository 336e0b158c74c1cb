import { afterEach, describe, expect, test } from "vitest";
import { CrashReporter, DEFAULT_SETTINGS, describeThrown, type ReporterSettings } from "./crashReporter";
import { builtInSettings, startCrashReporting } from "./crashReporting";
import { forgetRememberedSecrets, maskPersonalData, maskReportText, rememberSecret } from "./personalData";
import { eventsUrl, parseReportEndpoint, type ReportEndpoint } from "./reportEndpoint";

const KEY = "0123456789abcdef0123456789abcdef";
const ENDPOINT = parseReportEndpoint(`http://${KEY}@127.0.0.1:9000/42`) as ReportEndpoint;

interface Sent {
  url: string;
  key: string;
  body: Record<string, unknown>;
}

function reporterWith(draws: number[], settings: Partial<ReporterSettings> = {}) {
  const sent: Sent[] = [];
  let i = 0;
  const reporter = new CrashReporter(
    { ...DEFAULT_SETTINGS, endpoint: ENDPOINT, release: "velumi@0.61.2", ...settings },
    () => draws[i++ % draws.length],
    async (url, key, body) => void sent.push({ url, key, body: JSON.parse(body) }),
  );
  return { reporter, sent };
}

afterEach(forgetRememberedSecrets);

describe("the crash-report endpoint", () => {
  test("is read as the executable reads it", () => {
    const rows: Array<[string, string | null]> = [
      [`https://${KEY}@reports.example.org/1234`, null],
      [`http://${KEY}@127.0.0.1:9000/7`, null],
      [`http://${KEY}@localhost:9000/7`, null],
      [`http://${KEY}@[::1]:9000/7`, null],
      [`http://${KEY}@reports.example.org/1234`, "the scheme must be https"],
      [`reports.example.org/1234`, "no scheme"],
      [`https://reports.example.org/1234`, "no public key"],
      [`https://${KEY}@reports.example.org`, "no project number"],
      [`https://${KEY.slice(1)}@reports.example.org/1`, "the key is not 32 lower-case hexadecimal digits"],
      [`https://${KEY.toUpperCase()}@reports.example.org/1`, "the key is not 32 lower-case hexadecimal digits"],
      [`https://${KEY}@/1`, "no host"],
      [`https://${KEY}@reports.example.org/`, "the project is not a number"],
      [`https://${KEY}@reports.example.org/abc`, "the project is not a number"],
    ];
    for (const [text, invalid] of rows) {
      const parsed = parseReportEndpoint(text);
      expect("invalid" in parsed ? parsed.invalid : null, text).toBe(invalid);
    }
    expect(eventsUrl(parseReportEndpoint(`https://${KEY}@reports.example.org:8443/99`) as ReportEndpoint)).toBe(
      "https://reports.example.org:8443/api/99/events",
    );
  });

  test("the build's: none when empty or invalid, so nothing can be sent", () => {
    expect(builtInSettings("", "velumi@0.61.2").endpoint).toBeNull();
    expect(builtInSettings(`http://${KEY}@reports.example.org/1`, "velumi@0.61.2").endpoint).toBeNull();
    expect(builtInSettings(`https://${KEY}@reports.example.org/1`, "velumi@0.61.2").endpoint?.host).toBe("reports.example.org");
    expect(builtInSettings("", "").release).toBe("velumi@dev");
    const settings = builtInSettings("", "velumi@0.61.2");
    expect(settings.errorSampleRate).toBe(0.1);
    expect(settings.maxBreadcrumbs).toBe(100);
  });

  test("without an endpoint the client listens to nothing and sends nothing", () => {
    const added: string[] = [];
    const target = { addEventListener: (type: string) => added.push(type), removeEventListener: () => undefined };
    const stop = startCrashReporting(builtInSettings("", "velumi@0.61.2"), target as unknown as Window);
    expect(added).toEqual([]);
    stop();
    const quiet = new CrashReporter({ ...DEFAULT_SETTINGS, endpoint: null, release: "r" }, () => 0, async () => {
      throw new Error("sent without an endpoint");
    });
    expect(quiet.captureEvent("velumi_ui::column", "boom")).toBe(false);
  });
});

describe("an error event", () => {
  test("carries what the executable's reporter's does, breadcrumbs included", () => {
    const { reporter, sent } = reporterWith([0]);
    reporter.addBreadcrumb({ level: "warning", target: "velumi_ui::errors", message: "Export failed: disk full", fields: {} });
    expect(reporter.captureEvent("velumi_ui::column", "Cannot read properties of null", { column: "navigator", kind: "TypeError" })).toBe(true);
    expect(sent).toHaveLength(1);
    expect(sent[0].url).toBe("http://127.0.0.1:9000/api/42/events");
    expect(sent[0].key).toBe(KEY);
    expect(sent[0].body).toEqual({
      release: "velumi@0.61.2",
      level: "error",
      target: "velumi_ui::column",
      message: "Cannot read properties of null",
      fields: { column: "navigator", kind: "TypeError" },
      breadcrumbs: [{ level: "warning", target: "velumi_ui::errors", message: "Export failed: disk full", fields: {} }],
    });
    expect(Object.keys(sent[0].body)).toEqual(["release", "level", "target", "message", "fields", "breadcrumbs"]);
  });

  test("one in ten is sent, by the sample draw; a failing page sends at most its cap", () => {
    const { reporter, sent } = reporterWith([0.0, 0.099, 0.1, 0.5, 0.9999]);
    const kept = [0, 1, 2, 3, 4].map(() => reporter.captureEvent("t", "e"));
    expect(kept).toEqual([true, true, false, false, false]);
    expect(sent).toHaveLength(2);
    const flood = reporterWith([0]);
    for (let i = 0; i < 100; i++) flood.reporter.captureEvent("t", `e${i}`);
    expect(flood.sent).toHaveLength(DEFAULT_SETTINGS.maxEvents);
  });

  test("keeps the newest hundred breadcrumbs", () => {
    const { reporter, sent } = reporterWith([0]);
    for (let i = 0; i < 150; i++) reporter.addBreadcrumb({ level: "warning", target: "t", message: `crumb ${i}`, fields: {} });
    reporter.captureEvent("t", "e");
    const crumbs = sent[0].body.breadcrumbs as Array<{ message: string }>;
    expect(crumbs).toHaveLength(100);
    expect(crumbs[0].message).toBe("crumb 50");
    expect(crumbs[99].message).toBe("crumb 149");
  });

  test("a thrown value is described by its message, kind and stack", () => {
    const error = new TypeError("x is null");
    const described = describeThrown(error);
    expect(described.message).toBe("x is null");
    expect(described.fields.kind).toBe("TypeError");
    expect(described.fields.stack).toContain("x is null");
    expect(describeThrown("plain text")).toEqual({ message: "plain text", fields: { kind: "string" } });
    expect(describeThrown({ code: 7 })).toEqual({ message: '{"code":7}', fields: { kind: "object" } });
    expect(describeThrown(undefined)).toEqual({ message: "undefined", fields: { kind: "undefined" } });
    expect(describeThrown(new Error("")).message).toBe("Unexpected error");
  });
});

describe("what a report may not carry", () => {
  test("addresses and paths, masked as the executable masks them", () => {
    const rows: Array<[string, string]> = [
      ["listening on 192.168.1.5:4000", "listening on <address>:4000"],
      ["peer ::1 closed", "peer <address> closed"],
      ["peer [fe80::1a2b]:80", "peer <address>:80"],
      ["opened /home/ana/manga/ch1.vlm", "opened <path>"],
      ["file=~/manga/a.vlm done", "file=<path> done"],
      ["module velumi::app at 12:30:45", "module velumi::app at 12:30:45"],
      ["version 0.61.2", "version 0.61.2"],
      ["http://10.0.0.2:8080/api", "http://<address>:8080/api"],
      ["at Navigator (http://127.0.0.1:4000/assets/index-B1x.js:40:1234)", "at Navigator (http://<address>:4000/assets/index-B1x.js:40:1234)"],
    ];
    for (const [text, masked] of rows) expect(maskPersonalData(text), text).toBe(masked);
  });

  test("keys and tokens, by their shape or because the page handled them", () => {
    rememberSecret("my typed key 42");
    rememberSecret("abc"); // too short to mask anything
    const rows: Array<[string, string]> = [
      ["invalid key sk-proj-AbCdEf0123456789xyz", "invalid key [REDACTED]"],
      ["key sk-ant-api03-abcdefghijkl rejected", "key [REDACTED] rejected"],
      ["Gemini: AIzaSyA1234567890abcdefghijKLMNOP refused", "Gemini: [REDACTED] refused"],
      ["deepl 0a1b2c3d-1111-2222-3333-444455556666:fx", "deepl [REDACTED]"],
      ["Authorization: Bearer eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl", "Authorization: [REDACTED] [REDACTED]"],
      ['{"apiKey":"hunter2-long"}', '{"apiKey":"[REDACTED]"}'],
      ["request failed: api_key=abcd1234&page=2", "request failed: api_key=[REDACTED]&page=2"],
      ["token: abcd.efgh", "token: [REDACTED]"],
      ["password=letmein", "password=[REDACTED]"],
      ["the key my typed key 42 and my%20typed%20key%2042 failed", "the key [REDACTED] and [REDACTED] failed"],
      ["abc stays", "abc stays"],
      ["no secret in 3 pages", "no secret in 3 pages"],
    ];
    for (const [text, masked] of rows) expect(maskReportText(text), text).toBe(masked);
  });

  test("nothing unmasked reaches the body: message, fields and breadcrumbs", () => {
    rememberSecret("sekrit-value-9");
    const { reporter, sent } = reporterWith([0]);
    reporter.addBreadcrumb({ level: "warning", target: "t", message: "saved /home/ana/p.vlm", fields: { from: "172.16.0.9" } });
    reporter.captureEvent("t", "cannot write /home/ana/x.vlm with sekrit-value-9", { stack: "at f (/home/ana/app.js:1:2)" });
    const body = JSON.stringify(sent[0].body);
    for (const leak of ["/home/ana", "172.16", "sekrit-value-9"]) expect(body).not.toContain(leak);
  });

  test("long texts are cut", () => {
    const { reporter, sent } = reporterWith([0]);
    reporter.captureEvent("t", "x".repeat(100_000), { stack: "y".repeat(100_000) });
    expect((sent[0].body.message as string).length).toBeLessThanOrEqual(8 * 1024 + 1);
    expect(((sent[0].body.fields as Record<string, string>).stack).length).toBeLessThanOrEqual(16 * 1024 + 1);
  });
});
