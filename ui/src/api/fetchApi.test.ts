import { afterEach, describe, expect, test, vi } from "vitest";
import { ApiError, fetchApi, retryAfterMs } from "./fetchApi";
import { retryDelay } from "./queryClient";

const respond = (body: BodyInit | null, init: ResponseInit) =>
  vi.spyOn(globalThis, "fetch").mockResolvedValue(new Response(body, init));

afterEach(() => vi.restoreAllMocks());

describe("fetchApi", () => {
  test("error messages: the body's message, else the status text, else HTTP status", async () => {
    const rows: Array<[BodyInit, ResponseInit, string]> = [
      ['{"message":"no project is open"}', { status: 409, statusText: "Conflict" }, "no project is open"],
      ['{"message":42}', { status: 400, statusText: "Bad Request" }, "Bad Request"],
      ["not json", { status: 500, statusText: "Internal Server Error" }, "Internal Server Error"],
      ["", { status: 503 }, "HTTP 503"],
    ];
    for (const [body, init, message] of rows) {
      respond(body, init);
      const error = (await fetchApi("/api/v1/x").catch((e: unknown) => e)) as ApiError;
      expect(error).toBeInstanceOf(ApiError);
      expect(error.message).toBe(message);
      expect(error.status).toBe(init.status);
    }
  });

  test("204 yields nothing, JSON is parsed, anything else is a blob", async () => {
    respond(null, { status: 204 });
    expect(await fetchApi("/api/v1/x")).toBeUndefined();
    respond('{"a":1}', { status: 200, headers: { "Content-Type": "application/problem+json" } });
    expect(await fetchApi("/api/v1/x")).toEqual({ a: 1 });
    respond("PNG", { status: 200, headers: { "Content-Type": "image/png" } });
    const blob = (await fetchApi("/api/v1/x")) as Blob;
    expect(await blob.text()).toBe("PNG");
  });

  test("a refusal's Retry-After is the wait before the retry", async () => {
    const now = Date.parse("2026-01-01T00:00:00Z");
    const rows: Array<[string | null, number | null]> = [
      ["1", 1000],
      [" 30 ", 30_000],
      ["Thu, 01 Jan 2026 00:00:05 GMT", 5000],
      ["Wed, 31 Dec 2025 23:59:00 GMT", 0],
      ["soon", null],
      ["-1", null],
      [null, null],
    ];
    for (const [value, wait] of rows) expect(retryAfterMs(value, now)).toBe(wait);

    respond('{"status":503,"message":"too many connections"}', { status: 503, headers: { "Retry-After": "2" } });
    const busy = (await fetchApi("/api/v1/x").catch((e: unknown) => e)) as ApiError;
    expect(busy.retryAfterMs).toBe(2000);
    expect(retryDelay(0, busy)).toBe(2000);
    // Without a named wait the usual back-off holds.
    expect(retryDelay(0, new ApiError(500, "x", undefined))).toBe(1000);
    expect(retryDelay(2, new Error("offline"))).toBe(4000);
  });
});
