// The page's one crash-report client, started before anything renders
// (main.tsx) with the endpoint the build wrote into the page, and what
// feeds it: uncaught errors of a column (ErrorBoundary), of any script
// and of promises nobody waited for; the errors the interface showed
// become breadcrumbs.

import { CrashReporter, DEFAULT_SETTINGS, describeThrown, type ReporterSettings } from "./crashReporter";
import { parseReportEndpoint } from "./reportEndpoint";
// Where the build puts its settings: <meta name="velumi-crash-endpoint">
// (empty: none) and <meta name="velumi-release">.
import { ENDPOINT_META, RELEASE_META } from "./buildSettingNames";

let reporter: CrashReporter | null = null;

const metaContent = (name: string) =>
  typeof document === "undefined" ? "" : (document.querySelector(`meta[name="${name}"]`)?.getAttribute("content") ?? "");

// The settings the page was built with; an endpoint that does not parse is
// none (and said so on the console).
export function builtInSettings(endpointText = metaContent(ENDPOINT_META), release = metaContent(RELEASE_META)): ReporterSettings {
  let endpoint = null;
  if (endpointText) {
    const parsed = parseReportEndpoint(endpointText);
    if ("invalid" in parsed) console.warn(`[crash] the crash-report endpoint is invalid: ${parsed.invalid}`);
    else endpoint = parsed;
  }
  return { ...DEFAULT_SETTINGS, endpoint, release: release || "velumi@dev" };
}

// Starts the client; without an endpoint no listener is installed and
// nothing is ever sent. Returns the function that stops it.
export function startCrashReporting(settings: ReporterSettings = builtInSettings(), target: Window = window): () => void {
  const client = new CrashReporter(settings);
  if (!client.enabled) return () => undefined;
  reporter = client;
  const onError = (event: ErrorEvent) => {
    const { message, fields } = describeThrown(event.error ?? event.message);
    client.captureEvent("velumi_ui::window", message, fields);
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    const { message, fields } = describeThrown(event.reason);
    client.captureEvent("velumi_ui::promise", message, fields);
  };
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
    if (reporter === client) reporter = null;
  };
}

// An uncaught error of a column: `column` names it.
export function reportColumnError(column: string, thrown: unknown, componentStack?: string | null) {
  if (!reporter) return;
  const { message, fields } = describeThrown(thrown);
  const extra: Record<string, string> = { column };
  if (componentStack) extra.componentStack = componentStack;
  reporter.captureEvent("velumi_ui::column", message, { ...fields, ...extra });
}

// An error the interface showed the user.
export function noteShownError(message: string, title?: string) {
  reporter?.addBreadcrumb({ level: "warning", target: "velumi_ui::errors", message, fields: title ? { title } : {} });
}
