// The one request function every call goes through.

export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;
  // How long the server asked to wait before trying again (its
  // Retry-After, on 429 and 503), in milliseconds; null when it said nothing.
  readonly retryAfterMs: number | null;

  constructor(status: number, message: string, body: unknown, retryAfterMs: number | null = null) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
    this.retryAfterMs = retryAfterMs;
  }
}

// A Retry-After value (delay seconds or an HTTP date) as milliseconds from
// `now`; null when it is missing or unreadable.
export function retryAfterMs(value: string | null, now: number = Date.now()): number | null {
  if (value === null) return null;
  const text = value.trim();
  if (/^\d+$/.test(text)) return Number(text) * 1000;
  // An HTTP date names its day and month ("Thu, 01 Jan 2026 00:00:05 GMT").
  if (!/^[A-Za-z]{3}, /.test(text)) return null;
  const date = Date.parse(text);
  if (Number.isNaN(date)) return null;
  return Math.max(0, date - now);
}

export const API_BASE = "/api/v1";

// The message of a refused request: the body's `message` when it is a
// string, else the status text, else "HTTP {status}".
export function errorMessage(status: number, statusText: string, body: unknown): string {
  if (body && typeof body === "object" && typeof (body as { message?: unknown }).message === "string") {
    return (body as { message: string }).message;
  }
  if (statusText) return statusText;
  return `HTTP ${status}`;
}

async function readErrorBody(response: Response): Promise<unknown> {
  const text = await response.text().catch(() => "");
  try {
    return JSON.parse(text);
  } catch {
    return text || undefined;
  }
}

export async function fetchApi<T = unknown>(url: string, init?: RequestInit): Promise<T> {
  const response = await fetch(url, init);
  if (!response.ok) {
    const body = await readErrorBody(response);
    throw new ApiError(
      response.status,
      errorMessage(response.status, response.statusText, body),
      body,
      retryAfterMs(response.headers.get("retry-after")),
    );
  }
  if (response.status === 204 || response.status === 205 || response.status === 304) return undefined as T;
  const type = response.headers.get("content-type") ?? "";
  if (type.includes("json")) return (await response.json()) as T;
  return (await response.blob()) as T;
}

// The text of any thrown value, for showError and banners.
export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}
