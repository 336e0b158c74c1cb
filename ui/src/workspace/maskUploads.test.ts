import { afterEach, describe, expect, test, vi } from "vitest";
import { useEditorUi } from "../state/editorUi";
import { ApiError } from "../api/fetchApi";
import { failedUploadText, maskKey, uploadMask, useMaskUploads } from "./maskUploads";

// A server that answers mask uploads after `delays` ms each, refusing the
// ones listed, and records the order it received them in.
function fakeServer(refuse: string[] = []) {
  const received: string[] = [];
  vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
    const url = String(input);
    if (url.endsWith("/scene.json")) return new Response("{}", { status: 404 });
    const name = await (init?.body as Blob).text();
    received.push(`${url.replace("/api/v1/pages/", "")} ${name}`);
    await new Promise((r) => setTimeout(r, name === "slow" ? 20 : 1));
    if (refuse.includes(name)) return new Response(JSON.stringify({ message: "no" }), { status: 500 });
    return new Response(JSON.stringify({ node: "n", blob: `blob-${name}` }), {
      status: 200,
      headers: { "Content-Type": "application/json" },
    });
  });
  return received;
}

const png = (name: string) => new Blob([name], { type: "image/png" });

afterEach(() => {
  vi.restoreAllMocks();
  useMaskUploads.setState({ pending: {}, failures: {}, stored: {} });
  useEditorUi.getState().clearError();
});

describe("mask uploads of a page", () => {
  test("go out strictly in order, brush and segment in one chain, with the stroke's region", async () => {
    const received = fakeServer();
    const results = await Promise.all([
      uploadMask({ pageId: "p", role: "brushInpaint", png: png("slow") }),
      uploadMask({ pageId: "p", role: "segment", png: png("b"), region: { pipeline: "lama-manga", x: 0, y: 0, width: 18, height: 18 } }),
      uploadMask({ pageId: "p", role: "brushInpaint", png: png("c") }),
    ]);
    expect(results).toEqual([true, true, true]);
    expect(received).toEqual([
      "p/masks/brushInpaint slow",
      "p/masks/segment?pipeline=lama-manga&x=0&y=0&width=18&height=18 b",
      "p/masks/brushInpaint c",
    ]);
    expect(useMaskUploads.getState().pending[maskKey("p", "brushInpaint")]).toBe(0);
    expect(useMaskUploads.getState().stored[maskKey("p", "brushInpaint")]).toBe("blob-c");
    expect(useEditorUi.getState().showBrushLayer).toBe(true);
  });

  test("a refused upload is shown, and the strokes queued behind it are not sent", async () => {
    const received = fakeServer(["a"]);
    const results = await Promise.all([
      uploadMask({ pageId: "p", role: "brushInpaint", png: png("a") }),
      uploadMask({ pageId: "p", role: "brushInpaint", png: png("b") }),
      uploadMask({ pageId: "p", role: "segment", png: png("s"), region: { pipeline: "x", x: 1, y: 1, width: 1, height: 1 } }),
    ]);
    expect(results).toEqual([false, false, true]);
    expect(received.map((r) => r.split(" ")[1])).toEqual(["a", "s"]);
    expect(useEditorUi.getState().error?.message).toBe("brush PUT failed: 500: no");
    expect(useMaskUploads.getState().failures[maskKey("p", "brushInpaint")]).toBe(1);
    // A stroke made after the failure was seen builds on the repainted mask.
    expect(await uploadMask({ pageId: "p", role: "brushInpaint", png: png("d") })).toBe(true);
  });
});

describe("a failed upload's text", () => {
  test.each([
    ["segment", new ApiError(500, "no Bubble mask on page", {}), "mask PUT failed: 500: no Bubble mask on page"],
    ["brushInpaint", new ApiError(502, "HTTP 502", undefined), "brush PUT failed: 502"],
    ["segment", new TypeError("Failed to fetch"), "mask PUT failed: Failed to fetch"],
  ] as const)("%s, %s", (role, error, text) => {
    expect(failedUploadText(role, error)).toBe(text);
  });
});
