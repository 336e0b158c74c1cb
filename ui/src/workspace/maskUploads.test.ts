import i18n from "i18next";
import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { TABLES } from "../locales/tables";
import { useEditorUi } from "../state/editorUi";
import { ApiError } from "../api/fetchApi";
import { useJobs } from "../state/jobs";
import { failedUploadText, maskKey, stopRepairJob, uploadMask, useMaskUploads } from "./maskUploads";
import { untilState } from "../test/untilState";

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
  useJobs.setState({ jobs: {} });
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
    expect(received.map((r) => r.replace(/&operation=[0-9a-f-]{36}/, ""))).toEqual([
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

describe("repair strokes are jobs", () => {
  // A server that holds each repair upload until the test answers it, and
  // answers a Stop of a held one by refusing that upload with 409.
  function heldServer() {
    const received: string[] = [];
    const answers = new Map<string, (response: Response) => void>();
    vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
      const url = String(input);
      if (url.endsWith("/scene.json")) return new Response("{}", { status: 404 });
      if (init?.method === "DELETE") {
        const id = url.split("/").pop()!;
        received.push(`stop ${id}`);
        answers.get(id)?.(new Response(JSON.stringify({ message: "cancelled" }), { status: 409 }));
        return new Response(null, { status: 204 });
      }
      const id = new URL(url, "http://x").searchParams.get("operation")!;
      received.push(`put ${await (init?.body as Blob).text()}`);
      return new Promise<Response>((resolve) => answers.set(id, resolve));
    });
    return { received, answers };
  }
  const region = { pipeline: "lama-manga", x: 0, y: 0, width: 8, height: 8 };
  const repairJobs = () => Object.values(useJobs.getState().jobs).filter((job) => job.origin === "repairBrush");

  test("a stroke waits queued behind the one on its way; Stop sends it never, nor the strokes built on it", async () => {
    const server = heldServer();
    const first = uploadMask({ pageId: "p", role: "segment", png: png("a"), region });
    const second = uploadMask({ pageId: "p", role: "segment", png: png("b"), region });
    const third = uploadMask({ pageId: "p", role: "segment", png: png("c"), region });
    await untilState(() => expect(server.received).toEqual(["put a"]));
    expect(repairJobs().map((job) => job.status)).toEqual(["running", "queued", "queued"]);
    const [running, queued] = repairJobs();
    stopRepairJob(queued.id);
    expect(useJobs.getState().jobs[queued.id]).toMatchObject({ status: "cancelled", stopped: true });
    server.answers.get(running.id)!(
      new Response(JSON.stringify({ node: "n", blob: "b1" }), { status: 200, headers: { "Content-Type": "application/json" } }),
    );
    expect(await Promise.all([first, second, third])).toEqual([true, false, false]);
    expect(server.received).toEqual(["put a"]);
    expect(useEditorUi.getState().error).toBeNull();
  });

  test("strokes on different pages go out one at a time, so a held one leaves the connections free", async () => {
    const server = heldServer();
    const ok = () => new Response(JSON.stringify({ node: "n", blob: "b" }), { status: 200, headers: { "Content-Type": "application/json" } });
    const uploads = ["p1", "p2", "p3"].map((pageId) => uploadMask({ pageId, role: "segment", png: png(pageId), region }));
    await untilState(() => expect(server.received).toEqual(["put p1"]));
    expect(repairJobs().map((job) => job.status)).toEqual(["running", "queued", "queued"]);
    // Stopped while it waits for its turn: it never goes out, and the next one takes the turn.
    const [first, second, third] = repairJobs();
    stopRepairJob(second.id);
    server.answers.get(first.id)!(ok());
    await untilState(() => expect(server.received).toEqual(["put p1", "put p3"]));
    server.answers.get(third.id)!(ok());
    expect(await Promise.all(uploads)).toEqual([true, false, true]);
    expect(useJobs.getState().jobs[second.id]).toMatchObject({ status: "cancelled", stopped: true });
    // The turn was handed back: a later stroke goes out at once.
    const later = uploadMask({ pageId: "p4", role: "segment", png: png("p4"), region });
    await untilState(() => expect(server.received).toEqual(["put p1", "put p3", "put p4"]));
    server.answers.get(repairJobs().at(-1)!.id)!(ok());
    expect(await later).toBe(true);
  });

  test("Stop on a stroke on its way reaches the server; its refusal then is no error", async () => {
    const server = heldServer();
    const upload = uploadMask({ pageId: "p", role: "segment", png: png("a"), region });
    await untilState(() => expect(server.received).toEqual(["put a"]));
    const [job] = repairJobs();
    stopRepairJob(job.id);
    expect(await upload).toBe(false);
    expect(server.received).toEqual(["put a", `stop ${job.id}`]);
    expect(useJobs.getState().jobs[job.id]).toMatchObject({ status: "cancelled", stopped: true });
    expect(useEditorUi.getState().error).toBeNull();
  });
});

describe("a failed upload's text", () => {
  beforeAll(async () => {
    await i18n.init({ lng: "en-US", resources: { "en-US": { translation: TABLES["en-US"] } }, showSupportNotice: false });
  });
  const needs = (mask: string) =>
    new ApiError(409, `no ${mask} mask on page: run detection on this page first`, {});
  test.each([
    // A missing prerequisite: what the page lacks and how to get it, in one sentence.
    ["segment", needs("Bubble"), "This page has no bubble mask yet: run Detect on it first, then paint the repair again."],
    ["brushInpaint", needs("Segment"), "This page has no text mask yet: run Detect on it first, then paint the repair again."],
    ["segment", new ApiError(429, "too many repair strokes are waiting at once (8); try again when one has finished", {}),
      "Too many repairs are running at once: wait for one to finish, then paint again."],
    // A model the hub refused: which one and why, and no advice on the connection.
    ["segment", new ApiError(502, "load engine: failed to load engine `aot-inpainting`: failed to download HF model file `org/aot/aot.safetensors`: HTTP status 404", {}),
      "The model hub does not have org/aot (aot.safetensors) (HTTP 404): it may have been removed or renamed."],
    ["segment", new ApiError(502, "load engine: failed to fetch HF metadata for `org/aot/aot.safetensors`: `http://h/org/aot/resolve/main/aot.safetensors` answered 403: Access to this model is restricted.", {}),
      "The model hub refused org/aot (aot.safetensors): access to this model is not granted (HTTP 403). The hub says: Access to this model is restricted."],
    // A hub that gave no answer: which model, and to check the connection.
    ["segment", new ApiError(502, "load engine: failed to fetch HF metadata for `org/aot/aot.safetensors`: the model hub could not be reached: the request to `http://h/x` failed: Empty reply from server", {}),
      "The repair's model org/aot (aot.safetensors) could not be downloaded: the model hub could not be reached. Check the connection, then paint the repair again."],
    ["segment", new ApiError(502, "load engine: HF metadata request timed out for `org/aot/aot.safetensors`", {}),
      "The repair's model org/aot (aot.safetensors) could not be downloaded: the model hub did not answer in time. Check the connection, then paint the repair again."],
    // A model that could not be fetched: a sentence with the reason.
    ["segment", new ApiError(502, "load engine: failed to fetch HF metadata for `org/aot/aot.safetensors`: connection refused", {}),
      "The repair's model could not be downloaded (connection refused). Check the connection, then paint the repair again."],
    // Any other refusal, conflicts included: the status and the server's words.
    ["segment", new ApiError(409, "apply op to scene: scene invariant violated: more than one Segment mask on page", {}),
      "mask PUT failed: 409: apply op to scene: scene invariant violated: more than one Segment mask on page"],
    ["segment", new ApiError(500, "run engine: out of memory", {}), "mask PUT failed: 500: run engine: out of memory"],
    ["brushInpaint", new ApiError(502, "HTTP 502", undefined), "brush PUT failed: 502"],
    ["segment", new TypeError("Failed to fetch"), "mask PUT failed: Failed to fetch"],
  ] as const)("%s, %s", (role, error, text) => {
    expect(failedUploadText(role, error)).toBe(text);
  });
});
