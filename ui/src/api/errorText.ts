// How the interface words the server's error chains where the chain alone
// would send the user to the wrong cause: a model the hub refused or a hub
// that gave no answer, a provider that lacks its key or address, and a
// provider that refused its key. The server's words stay as they
// are; any other message is shown as it came.
import i18n from "i18next";

export interface ModelRefusal {
  // The repository and the file, "mayocream/lama-manga (lama-manga.safetensors)".
  model: string;
  status: 401 | 403 | 404;
  // The hub's own reason, when its reply gave one.
  hubSays?: string;
}

// The metadata exchange: "…HF metadata for `org/repo/file`: `url` answered 403[: reason]";
// the file itself: "…HF model file `org/repo/file`: fetch failed for range …: HTTP status 403".
const METADATA_REFUSED = /failed to fetch HF metadata for `([^`]+)`: `[^`]*` answered (\d{3})(?:: ([^\n]+))?$/;
const FILE_REFUSED = /failed to download HF model file `([^`]+)`: (?:[^\n]*: )?HTTP status (\d{3})$/;
const REFUSALS = new Set([401, 403, 404]);

// "org/repo/file" as the user reads it: "org/repo (file)".
function modelName(path: string): string {
  const parts = path.split("/");
  return parts.length > 2 ? `${parts.slice(0, 2).join("/")} (${parts.slice(2).join("/")})` : path;
}

// A refusal (401, 403 or 404) of a model file, told apart from a failed
// connection, a timeout or a server fault, which are no refusal.
export function modelRefusal(message: string): ModelRefusal | null {
  const match = METADATA_REFUSED.exec(message) ?? FILE_REFUSED.exec(message);
  if (!match) return null;
  const status = Number(match[2]);
  if (!REFUSALS.has(status)) return null;
  const hubSays = match[3]?.trim();
  return { model: modelName(match[1]), status: status as ModelRefusal["status"], ...(hubSays ? { hubSays } : {}) };
}

// A hub that gave no answer, as the server's download names it: its own
// words for the kind, never the HTTP library's reason that follows them.
export interface HubSilence {
  model: string;
  kind: "unreachable" | "timedOut";
}

const HUB_UNREACHABLE = /failed to fetch HF metadata for `([^`]+)`: the model hub could not be reached(?::|$)/;
const HUB_TIMED_OUT = /HF metadata request timed out for `([^`]+)`/;

export function hubSilence(message: string): HubSilence | null {
  const unreachable = HUB_UNREACHABLE.exec(message);
  if (unreachable) return { model: modelName(unreachable[1]), kind: "unreachable" };
  const timedOut = HUB_TIMED_OUT.exec(message);
  if (timedOut) return { model: modelName(timedOut[1]), kind: "timedOut" };
  return null;
}

const SILENCE_KEYS = {
  job: { unreachable: "errors.modelHubUnreachable", timedOut: "errors.modelHubTimedOut" },
  stroke: { unreachable: "errors.strokeModelHubUnreachable", timedOut: "errors.strokeModelHubTimedOut" },
} as const;

// Which model, that the hub gave no answer, and to check the connection
// before the job (or the repair stroke) is tried again.
export function hubSilenceText(silence: HubSilence, retried: keyof typeof SILENCE_KEYS = "job"): string {
  return i18n.t(SILENCE_KEYS[retried][silence.kind], { model: silence.model, interpolation: { escapeValue: false } });
}

const REFUSAL_KEYS = {
  401: "errors.modelRefusedSignIn",
  403: "errors.modelRefusedAccess",
  404: "errors.modelRefusedMissing",
} as const;

const raw = { interpolation: { escapeValue: false } };

export function modelRefusalText(refusal: ModelRefusal): string {
  const sentence = i18n.t(REFUSAL_KEYS[refusal.status], { model: refusal.model, ...raw });
  return refusal.hubSays ? `${sentence} ${i18n.t("errors.hubSays", { message: refusal.hubSays, ...raw })}` : sentence;
}

// "api_key is required for openai": what the provider lacks, and its id.
const PROVIDER_SETUP = /\b(api_key|base_url) is required for ([A-Za-z0-9._-]+)/;

// The provider's name as the interface lists it ("openai-compatible" is
// "OpenAI-compatible"); an id without one is shown as it is.
export function providerName(id: string): string {
  const key = `providers.${id.replace(/-([a-z])/g, (_, letter: string) => letter.toUpperCase())}`;
  return i18n.exists(key) ? i18n.t(key) : id;
}

function providerSetupText(message: string): string | null {
  const match = PROVIDER_SETUP.exec(message);
  if (!match) return null;
  const required = i18n.t(match[1] === "api_key" ? "errors.providerApiKeyRequired" : "errors.providerBaseUrlRequired");
  return i18n.t("errors.providerSetupWhere", { required, provider: providerName(match[2]), ...raw });
}

// "openai API request failed (401 Unauthorized): …" from the language-model
// providers, "DeepL API failed (403 Forbidden): …" from the translation
// services; the provider's own words (the key in them already masked) last.
const PROVIDER_KEY_REFUSED = /(?:^|: )(Google Translate|[A-Za-z0-9._-]+) API (?:request )?failed \((401|403)\b[^)]*\): ([\s\S]*)$/;

function providerKeyRefusedText(message: string): string | null {
  const match = PROVIDER_KEY_REFUSED.exec(message);
  if (!match) return null;
  // The services name themselves ("DeepL"): their id, where the interface
  // has a name for it, else the name as they wrote it.
  const id = match[1].toLowerCase().replace(/ /g, "-");
  const named = providerName(id);
  const provider = named === id ? match[1] : named;
  const sentence = i18n.t("errors.providerKeyRefused", { provider, status: match[2], ...raw });
  const says = match[3].trim();
  return says ? `${sentence} ${i18n.t("errors.providerSays", { message: says, ...raw })}` : sentence;
}

// "engine `paddle-ocr-vl-1.6` is not available: the multimodal library
// (libmtmd) is not available: failed to load `libmtmd.so`: …": a recogniser
// that needs a library the runtime lacks. What the user can do is choose
// another one, where the engines are chosen.
const ENGINE_NEEDS_MULTIMODAL = /engine `([^`]+)` is not available: the multimodal library \(libmtmd\) is not available/;

function engineNeedsMultimodalText(message: string): string | null {
  const match = ENGINE_NEEDS_MULTIMODAL.exec(message);
  if (!match) return null;
  const where = [i18n.t("settings.title"), i18n.t("settings.engines"), i18n.t("settings.ocr")].join(" › ");
  return i18n.t("errors.ocrNeedsMultimodal", { engine: match[1], where, ...raw });
}

// A failed job's or a refused request's message as the user reads it. The
// chain itself stays in the server's log.
export function errorText(message: string): string {
  const refusal = modelRefusal(message);
  if (refusal) return modelRefusalText(refusal);
  const silence = hubSilence(message);
  if (silence) return hubSilenceText(silence);
  return (
    engineNeedsMultimodalText(message) ?? providerSetupText(message) ?? providerKeyRefusedText(message) ?? message
  );
}

// Why the translation model did not load, for the model popover: a model
// the hub did not serve (or refused) in a sentence of its own, any other
// reason after "Loading failed:".
export function loadFailureText(message: string): string {
  const worded = errorText(message);
  return worded !== message ? worded : i18n.t("llm.loadFailed", { message, ...raw });
}
