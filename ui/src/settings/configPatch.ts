// The configuration as the settings dialog edits it: a local copy of
// GET /config (snake_case), sent back whole as a camelCase ConfigPatch.

export const REDACTED = "[REDACTED]";

export interface ProviderConfig {
  id: string;
  base_url?: string | null;
  api_key?: string | null;
}

export interface ConfigCopy {
  data?: { path?: string | null } | null;
  http?: { connect_timeout?: number | null; read_timeout?: number | null; max_retries?: number | null } | null;
  pipeline?: Record<string, string | null | undefined> | null;
  providers?: ProviderConfig[] | null;
  [member: string]: unknown;
}

export const PIPELINE_STAGES = [
  ["detector", "detector", "detectors", "settings.detector"],
  ["font_detector", "fontDetector", "fontDetectors", "settings.fontDetector"],
  ["segmenter", "segmenter", "segmenters", "settings.segmenter"],
  ["bubble_segmenter", "bubbleSegmenter", "bubbleSegmenters", "settings.bubbleSegmenter"],
  ["ocr", "ocr", "ocr", "settings.ocr"],
  ["translator", "translator", "translators", "settings.translator"],
  ["inpainter", "inpainter", "inpainters", "settings.inpainter"],
  ["renderer", "renderer", "renderers", "settings.renderer"],
] as const;

export function buildConfigPatch(copy: ConfigCopy): Record<string, unknown> {
  const patch: Record<string, unknown> = {};
  if (copy.data?.path) patch.data = { path: copy.data.path };
  if (copy.http) {
    patch.http = {
      connectTimeout: copy.http.connect_timeout ?? null,
      readTimeout: copy.http.read_timeout ?? null,
      maxRetries: copy.http.max_retries ?? null,
    };
  }
  if (copy.pipeline) {
    patch.pipeline = Object.fromEntries(PIPELINE_STAGES.map(([snake, camel]) => [camel, copy.pipeline?.[snake] ?? null]));
  }
  if (copy.providers) {
    patch.providers = copy.providers.map((p) => ({ id: p.id, baseUrl: p.base_url ?? null, apiKey: p.api_key ?? null }));
  }
  return patch;
}

// The copy with one provider's members changed, the provider added when absent.
export function withProvider(copy: ConfigCopy, id: string, change: Partial<ProviderConfig>): ConfigCopy {
  const providers = [...(copy.providers ?? [])];
  const index = providers.findIndex((p) => p.id === id);
  if (index >= 0) providers[index] = { ...providers[index], ...change };
  else providers.push({ id, ...change });
  return { ...copy, providers };
}

// The copy with one provider's key removed. The server reads a null key as
// "keep the stored one" (scripts and agents send partial entries), and an
// empty one as "remove it".
export const withKeyCleared = (copy: ConfigCopy, id: string): ConfigCopy => withProvider(copy, id, { api_key: "" });

export const withStage = (copy: ConfigCopy, stage: string, engine: string): ConfigCopy => ({
  ...copy,
  pipeline: { ...(copy.pipeline ?? {}), [stage]: engine },
});

// A decimal integer from the leading digits of the trimmed text ("15s" is 15).
export function leadingInteger(text: string): number | null {
  const match = /^[+-]?\d+/.exec(text.trim());
  return match ? Number(match[0]) : null;
}

export const RUNTIME_DEFAULTS = { connectTimeout: 20, readTimeout: 300, maxRetries: 3 };

export interface RuntimeFields {
  path: string;
  connectTimeout: string;
  readTimeout: string;
  maxRetries: string;
}

export const RUNTIME_ERRORS = {
  required: "Required",
  connect: "Invalid HTTP connect timeout",
  read: "Invalid HTTP read timeout",
  retries: "Invalid HTTP max retries",
  failed: "Failed",
  restart: "Restart manually",
} as const;

export function runtimeFieldsOf(copy: ConfigCopy | null): RuntimeFields {
  return {
    path: copy?.data?.path ?? "",
    connectTimeout: String(copy?.http?.connect_timeout ?? RUNTIME_DEFAULTS.connectTimeout),
    readTimeout: String(copy?.http?.read_timeout ?? RUNTIME_DEFAULTS.readTimeout),
    maxRetries: String(copy?.http?.max_retries ?? RUNTIME_DEFAULTS.maxRetries),
  };
}

// The copy the Runtime tab applies, or the text of what is wrong.
export function applyRuntime(copy: ConfigCopy, fields: RuntimeFields): { copy: ConfigCopy } | { error: string } {
  const path = fields.path.trim();
  if (!path) return { error: RUNTIME_ERRORS.required };
  const connect = leadingInteger(fields.connectTimeout);
  if (connect === null || connect <= 0) return { error: RUNTIME_ERRORS.connect };
  const read = leadingInteger(fields.readTimeout);
  if (read === null || read <= 0) return { error: RUNTIME_ERRORS.read };
  const retries = leadingInteger(fields.maxRetries);
  if (retries === null || retries < 0) return { error: RUNTIME_ERRORS.retries };
  return {
    copy: {
      ...copy,
      data: { ...(copy.data ?? {}), path },
      http: { connect_timeout: connect, read_timeout: read, max_retries: retries },
    },
  };
}
