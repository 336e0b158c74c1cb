// What a report may not carry, masked before it is queued: network
// addresses and file paths (as the executable's reporter masks them), and
// secrets: the keys and tokens the page has handled, and anything shaped
// like a key, a bearer token or a key=value credential.

const BRACKETED = /\[[0-9A-Fa-f.]*:[0-9A-Fa-f:.]*\]/g;
const IPV4 = /(^|[^\w.])\d{1,3}(?:\.\d{1,3}){3}(?![\w.])/g;
const IPV6 =
  /(^|[^\w:])(?:[0-9A-Fa-f]{1,4})?::(?:[0-9A-Fa-f]{1,4})?(?::[0-9A-Fa-f]{1,4})*(?![\w:])|(^|[^\w:])(?:[0-9A-Fa-f]{1,4}:){7}[0-9A-Fa-f]{1,4}(?![\w:])/g;
const PATH = /(^|[\s"'=(,[])~?\/[^\s"',)\]]*/g;

// Masks IPv4/IPv6 addresses as "<address>" and absolute or home-relative
// paths as "<path>".
export function maskPersonalData(text: string): string {
  return text
    .replace(BRACKETED, "<address>")
    .replace(IPV4, "$1<address>")
    .replace(IPV6, (_match, a: string | undefined, b: string | undefined) => `${a ?? b ?? ""}<address>`)
    .replace(PATH, "$1<path>");
}

export const REDACTED = "[REDACTED]";

const SECRET_SHAPES: RegExp[] = [
  // "Authorization: Bearer …", "Basic …"
  /\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=-]{8,}/gi,
  // api_key=…, "apiKey": "…", token: …, password=…
  /\b((?:x-)?api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|token|secret|password|authorization)(["']?\s*[:=]\s*["']?)[^\s"'&,;}]{4,}/gi,
  // Provider keys: OpenAI, Anthropic and DeepSeek style, Google's, DeepL's.
  /\b(?:sk|pk|rk)-[A-Za-z0-9_-]{8,}/g,
  /\bAIza[0-9A-Za-z_-]{20,}/g,
  /\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}:fx\b/gi,
  // A JSON Web Token.
  /\beyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*/g,
];

const remembered = new Set<string>();

// A secret the page handled (a key typed into Settings): masked in every
// report from now on, as typed and percent-encoded. Shorter than 4
// characters it masks nothing, so that a placeholder cannot mangle reports.
export function rememberSecret(secret: string) {
  const trimmed = secret.trim();
  if (trimmed.length >= 4) remembered.add(trimmed);
}

export function forgetRememberedSecrets() {
  remembered.clear();
}

export function maskSecrets(text: string): string {
  let out = text;
  for (const secret of remembered) {
    for (const form of new Set([secret, encodeURIComponent(secret)])) out = out.split(form).join(REDACTED);
  }
  for (const shape of SECRET_SHAPES) {
    out = out.replace(shape, (_match, ...groups) => {
      // The key=value shape keeps its key.
      if (shape === SECRET_SHAPES[1]) return `${groups[0]}${groups[1]}${REDACTED}`;
      if (shape === SECRET_SHAPES[0]) return `${groups[0]} ${REDACTED}`;
      return REDACTED;
    });
  }
  return out;
}

// Everything a report carries goes through this: secrets first (a key's
// own characters could read as a path), then addresses and paths.
export const maskReportText = (text: string) => maskPersonalData(maskSecrets(text));
