import { describe, expect, test } from "vitest";
import { defaultShortcuts } from "../state/preferences";
import { formatBytes } from "../updater/bytes";
import { applyRuntime, buildConfigPatch, leadingInteger, withKeyCleared, withProvider, type ConfigCopy } from "./configPatch";
import { conflicts, recordKey } from "./keybinds";

const copy: ConfigCopy = {
  data: { path: "/data" },
  http: { connect_timeout: 20, read_timeout: 300, max_retries: 3 },
  pipeline: { detector: "d", font_detector: "f", segmenter: null, renderer: "r" },
  providers: [{ id: "openai", base_url: null, api_key: "[REDACTED]" }],
};
const fields = { path: "/data", connectTimeout: "20", readTimeout: "300", maxRetries: "3" };

describe("configuration patches", () => {
  test("the whole copy goes out in camelCase; a stored key travels back redacted", () => {
    expect(buildConfigPatch(copy)).toEqual({
      data: { path: "/data" },
      http: { connectTimeout: 20, readTimeout: 300, maxRetries: 3 },
      pipeline: {
        detector: "d",
        fontDetector: "f",
        segmenter: null,
        bubbleSegmenter: null,
        ocr: null,
        translator: null,
        inpainter: null,
        renderer: "r",
      },
      providers: [{ id: "openai", baseUrl: null, apiKey: "[REDACTED]" }],
    });
    expect(buildConfigPatch({ data: { path: "" } })).toEqual({});
  });

  test("a key for a provider absent from the configuration adds it to the whole list", () => {
    const next = withProvider(copy, "gemini", { api_key: "k" });
    expect((buildConfigPatch(next).providers as unknown[]).length).toBe(2);
    expect(buildConfigPatch(next).providers).toEqual([
      { id: "openai", baseUrl: null, apiKey: "[REDACTED]" },
      { id: "gemini", baseUrl: null, apiKey: "k" },
    ]);
  });

  test("Clear sends the empty key, which the server reads as removal (null keeps the stored key)", () => {
    const rows: Array<[ConfigCopy, unknown]> = [
      [withKeyCleared(copy, "openai"), [{ id: "openai", baseUrl: null, apiKey: "" }]],
      [withKeyCleared(copy, "gemini"), [{ id: "openai", baseUrl: null, apiKey: "[REDACTED]" }, { id: "gemini", baseUrl: null, apiKey: "" }]],
    ];
    for (const [next, providers] of rows) expect(buildConfigPatch(next).providers).toEqual(providers);
  });

  test("runtime fields: leading digits count; each wrong field has its text", () => {
    expect(leadingInteger(" 15s ")).toBe(15);
    expect(leadingInteger("s15")).toBeNull();
    const rows: Array<[Partial<typeof fields>, string | null]> = [
      [{ connectTimeout: "15s" }, null],
      [{ connectTimeout: "0" }, "Invalid HTTP connect timeout"],
      [{ connectTimeout: "abc" }, "Invalid HTTP connect timeout"],
      [{ readTimeout: "-4" }, "Invalid HTTP read timeout"],
      [{ maxRetries: "0" }, null],
      [{ maxRetries: "-1" }, "Invalid HTTP max retries"],
      [{ path: "   " }, "Required"],
    ];
    for (const [change, error] of rows) {
      const result = applyRuntime(copy, { ...fields, ...change });
      expect("error" in result ? result.error : null, JSON.stringify(change)).toBe(error);
    }
    const applied = applyRuntime(copy, { ...fields, connectTimeout: "15s", path: " /new " });
    expect("copy" in applied && applied.copy.http).toEqual({ connect_timeout: 15, read_timeout: 300, max_retries: 3 });
    expect("copy" in applied && applied.copy.data).toEqual({ path: "/new" });
  });
});

describe("shortcut recorder", () => {
  const key = (k: string, mods: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey", boolean>> = {}) => ({
    key: k,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    ...mods,
  });
  test("refused keys, held modifiers, combinations", () => {
    const rows: Array<[ReturnType<typeof key>, unknown]> = [
      [key("F5"), { kind: "refused" }],
      [key("F12"), { kind: "refused" }],
      [key("Tab"), { kind: "refused" }],
      [key("Insert"), { kind: "refused" }],
      [key("Escape"), { kind: "cancel" }],
      [key("Shift", { ctrlKey: true, shiftKey: true }), { kind: "held", text: "Ctrl+Shift" }],
      [key("k", { ctrlKey: true, shiftKey: true }), { kind: "set", shortcut: "Ctrl+Shift+K" }],
      [key(" "), { kind: "set", shortcut: "Space" }],
      [key("f"), { kind: "set", shortcut: "F" }],
    ];
    for (const [event, expected] of rows) expect(recordKey(event, false), event.key).toEqual(expected);
  });

  test("the same key on Brush and Block flags both rows", () => {
    const shortcuts = { ...defaultShortcuts(false), brush: "M" };
    expect(conflicts(shortcuts)).toEqual({ block: "brush", brush: "block" });
    expect(conflicts(defaultShortcuts(false))).toEqual({});
  });
});

describe("update download amounts", () => {
  test("bytes, kilobytes, megabytes", () => {
    const rows: Array<[number, string]> = [
      [0, "0 B"],
      [1023, "1023 B"],
      [1536, "1.5 KB"],
      [1_048_575, "1024.0 KB"],
      [5 * 1_048_576, "5.0 MB"],
    ];
    for (const [n, text] of rows) expect(formatBytes(n), String(n)).toBe(text);
  });
});
