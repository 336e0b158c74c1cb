// The one request function every call goes through.

export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;

  constructor(status: number, message: string, body: unknown) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
  }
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
    throw new ApiError(response.status, errorMessage(response.status, response.statusText, body), body);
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
