// The interface's crash-report client, built like the executable's: error
// events go to a collector only when the build names one (none by
// default: then nothing is sent, and nothing attempted), one in ten of
// them (the sample rate), each carrying the release, the level, where it
// happened, the message, its fields and the breadcrumbs kept so far (at
// most 100: the errors the interface showed), all of it masked first
// (personalData.ts). A page that keeps failing sends at most
// `maxEvents` reports.

import { eventsUrl, type ReportEndpoint } from "./reportEndpoint";
import { maskReportText } from "./personalData";

export type ReportLevel = "error" | "warning" | "info";

export interface Breadcrumb {
  level: ReportLevel;
  target: string;
  message: string;
  fields: Record<string, string>;
}

export interface ReporterSettings {
  endpoint: ReportEndpoint | null;
  release: string;
  errorSampleRate: number;
  maxBreadcrumbs: number;
  maxEvents: number;
}

export const DEFAULT_SETTINGS: Omit<ReporterSettings, "endpoint" | "release"> = {
  errorSampleRate: 0.1,
  maxBreadcrumbs: 100,
  maxEvents: 30,
};

// Texts are cut to these lengths (a stack, a message built from a reply).
const MAX_MESSAGE = 8 * 1024;
const MAX_FIELD = 16 * 1024;

const cut = (text: string, limit: number) => (text.length > limit ? `${text.slice(0, limit)}…` : text);

// Posts one event; failures stay here (sending is best effort).
export type SendReport = (url: string, key: string, body: string) => Promise<void>;

export const sendWithFetch: SendReport = async (url, key, body) => {
  try {
    await fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Velumi-Key": key },
      body,
      credentials: "omit",
      referrerPolicy: "no-referrer",
      cache: "no-store",
    });
  } catch {
    // unreachable collector: nothing to do
  }
};

export class CrashReporter {
  private readonly crumbs: Breadcrumb[] = [];
  private sent = 0;

  constructor(
    readonly settings: ReporterSettings,
    private readonly random: () => number = Math.random,
    private readonly send: SendReport = sendWithFetch,
  ) {}

  get enabled() {
    return this.settings.endpoint !== null;
  }

  addBreadcrumb(crumb: Breadcrumb) {
    if (this.settings.maxBreadcrumbs === 0) return;
    if (this.crumbs.length === this.settings.maxBreadcrumbs) this.crumbs.shift();
    this.crumbs.push(crumb);
  }

  breadcrumbs(): readonly Breadcrumb[] {
    return this.crumbs;
  }

  // The event's body, as the executable's reporter writes it.
  eventBody(level: ReportLevel, target: string, message: string, fields: Record<string, string>): string {
    const masked = (values: Record<string, string>) =>
      Object.fromEntries(Object.entries(values).map(([key, value]) => [key, cut(maskReportText(value), MAX_FIELD)]));
    return JSON.stringify({
      release: this.settings.release,
      level,
      target,
      message: cut(maskReportText(message), MAX_MESSAGE),
      fields: masked(fields),
      breadcrumbs: this.crumbs.map((crumb) => ({
        level: crumb.level,
        target: crumb.target,
        message: cut(maskReportText(crumb.message), MAX_MESSAGE),
        fields: masked(crumb.fields),
      })),
    });
  }

  // Sends an error event when the sample draw keeps it (and an endpoint is
  // set); returns whether it was sent.
  captureEvent(target: string, message: string, fields: Record<string, string> = {}): boolean {
    const endpoint = this.settings.endpoint;
    if (!endpoint || this.sent >= this.settings.maxEvents) return false;
    if (!(this.random() < this.settings.errorSampleRate)) return false;
    this.sent++;
    void this.send(eventsUrl(endpoint), endpoint.publicKey, this.eventBody("error", target, message, fields));
    return true;
  }
}

// What an error event says of a thrown value: its message, its kind and
// its stack.
export function describeThrown(thrown: unknown): { message: string; fields: Record<string, string> } {
  if (thrown instanceof Error) {
    const fields: Record<string, string> = { kind: thrown.name };
    if (thrown.stack) fields.stack = thrown.stack;
    return { message: thrown.message || "Unexpected error", fields };
  }
  let text: string;
  try {
    text = typeof thrown === "string" ? thrown : JSON.stringify(thrown) ?? String(thrown);
  } catch {
    text = String(thrown);
  }
  return { message: text, fields: { kind: typeof thrown } };
}
