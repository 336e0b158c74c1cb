import { afterEach, describe, expect, test, vi } from "vitest";
import { ApiError, fetchApi } from "./fetchApi";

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
});
