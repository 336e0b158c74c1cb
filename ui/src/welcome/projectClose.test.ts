// A closed project's jobs never come back on the overlay, in whatever order
// the close, the event stream's late news of its jobs and the late replies
// of its requests arrive.
import { afterEach, describe, expect, test, vi } from "vitest";
import { api } from "../api/client";
import { handleEvent } from "../events/handlers";
import { queueAutoRender, useAutoRender } from "../scene/actions";
import { useEditorUi } from "../state/editorUi";
import { activeDownloads } from "../panels/operationsText";
import { forgetJobs, shownJobs, useDownloads, useJobs } from "../state/jobs";
import { untilState } from "../test/untilState";
import { uploadMask, useMaskUploads } from "../workspace/maskUploads";
import { whileClosingProject } from "./projectClosing";

const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

// A server with one project, open or closed. It holds each repair stroke
// until the test answers it, telling the stroke's start on the stream as it
// takes it, and refuses strokes with 409 while no project is open. It holds
// a pipeline's start until the test gives it its operation id, and names a
// renderer for the renders that follow edits.
function fakeServer() {
  const server = {
    open: true,
    sent: [] as string[],
    strokes: new Map<string, { id: string; answer: (response: Response) => void }>(),
    start: null as ((response: Response) => void) | null,
  };
  vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
    const url = new URL(String(input), "http://velumi");
    const method = init?.method ?? "GET";
    if (url.pathname.endsWith("/projects/current")) {
      server.open = method !== "DELETE";
      return new Response(null, { status: 204 });
    }
    if (url.pathname.endsWith("/config")) return json({ pipeline: { renderer: "velumi-renderer" } });
    if (url.pathname.endsWith("/pipelines")) {
      server.sent.push("pipeline");
      return new Promise((resolve) => (server.start = resolve));
    }
    if (url.pathname.endsWith("/masks/segment")) {
      const page = url.pathname.split("/")[4];
      server.sent.push(page);
      if (!server.open) return json({ message: "no project is open" }, 409);
      const id = url.searchParams.get("operation")!;
      handleEvent({ event: "jobStarted", id, kind: "pipeline", pageId: page, repairStroke: true });
      return new Promise((answer) => server.strokes.set(page, { id, answer }));
    }
    if (method === "DELETE") return new Response(null, { status: 204 });
    return new Response("{}", { status: 404 });
  });
  return server;
}

const region = { pipeline: "lama-manga", x: 0, y: 0, width: 8, height: 8 };
const stroke = (pageId: string) => void uploadMask({ pageId, role: "segment", png: new Blob([pageId]), region });
const uploadsPending = () => Object.values(useMaskUploads.getState().pending).reduce((sum, n) => sum + n, 0);
let server: ReturnType<typeof fakeServer>;
let row = 0;

// Plays the steps of one order; job names are made unique to the row (the
// page keeps the ids of closed jobs for its whole life).
async function play(steps: string[]) {
  row++;
  server = fakeServer();
  let asked: Promise<unknown> = Promise.resolve();
  const idOf = (name: string) => server.strokes.get(name)?.id ?? `row${row}-${name}`;
  for (const step of steps) {
    const [verb, name, status] = step.split(" ");
    if (verb === "start") handleEvent({ event: "jobStarted", id: idOf(name), kind: "pipeline" });
    else if (verb === "progress") handleEvent({ event: "jobProgress", jobId: idOf(name), step: "inpaint", overallPercent: 40 });
    else if (verb === "warning") handleEvent({ event: "jobWarning", jobId: idOf(name), message: "run engine: out of memory" });
    else if (verb === "end") handleEvent({ event: "jobFinished", id: idOf(name), status, error: status === "failed" ? "boom" : undefined });
    else if (verb === "download")
      handleEvent({ event: "downloadProgress", id: name, filename: name, downloaded: 50, total: 100, status: { status: "downloading" } });
    else if (verb === "snapshot") handleEvent({ event: "snapshot", jobs: [{ id: idOf(name), kind: "pipeline", status }], downloads: [] });
    // This page asks for a pipeline; "answer" is the server's reply with its id.
    else if (verb === "ask") asked = api.startPipeline({ steps: ["lama-manga"], pages: [] });
    else if (verb === "answer") {
      await untilState(() => expect(server.start).not.toBeNull());
      server.start!(json({ operationId: idOf(name) }));
      await asked;
    }
    // Three strokes of three pages: the first on its way, two queued behind it.
    else if (verb === "strokes") {
      for (const page of ["p1", "p2", "p3"]) stroke(page);
      await untilState(() => expect(server.sent).toEqual(["p1"]));
    } else if (verb === "stroke") {
      stroke(name);
      await untilState(() => expect(server.sent).toContain(name));
    }
    // The server stopped the first stroke when the project closed: its upload is refused.
    else if (verb === "refusal") {
      const sent = server.sent.length;
      server.strokes.get("p1")!.answer(json({ message: "cancelled" }, 409));
      await untilState(() => expect(uploadsPending() === 0 || server.sent.length > sent).toBe(true));
    }
    // An edit's render waits for its delay; "rendered" waits for it to start or to be given up.
    else if (verb === "render") queueAutoRender(name);
    else if (verb === "rendered") await untilState(() => expect(!useAutoRender.getState().busy || server.start !== null).toBe(true));
    else if (verb === "close") await whileClosingProject(api.deleteCurrentProject);
    // The welcome screen takes the workspace's place.
    else if (verb === "unmount") forgetJobs();
    else if (verb === "reopen") await api.putCurrentProject("project");
    else throw new Error(`no step ${step}`);
  }
  const label = (id: string) => id.replace(`row${row}-`, "");
  return {
    cards: [
      ...shownJobs(useJobs.getState().jobs).map((job) => job.pageId ?? label(job.id)),
      ...activeDownloads(useDownloads.getState().downloads).map((download) => download.id),
    ],
    error: useEditorUi.getState().error?.message ?? null,
    sent: server.sent,
  };
}

afterEach(async () => {
  // Strokes still held end, so that the next row's strokes get their turn.
  for (const { answer } of server.strokes.values()) answer(json({ message: "cancelled" }, 409));
  await untilState(() => expect(uploadsPending()).toBe(0));
  forgetJobs();
  vi.restoreAllMocks();
  useEditorUi.getState().clearError();
});

const none = { cards: [], error: null, sent: [] };
const asked = { ...none, sent: ["pipeline"] };
const firstStrokeOnly = { cards: [], error: null, sent: ["p1"] };

describe("a closed project's jobs", () => {
  test.each([
    // What the stream tells of a job after the close, before or after the reopen.
    ["a progress after the close", ["start a", "close", "unmount", "progress a", "reopen"], none],
    ["a progress and a Stop's end after the reopen", ["start a", "close", "unmount", "reopen", "progress a", "end a cancelled"], none],
    ["a warning and a failure after the close", ["start a", "close", "unmount", "warning a", "end a failed", "reopen"], none],
    ["a reconnection's snapshot after a late progress", ["start a", "close", "unmount", "progress a", "snapshot a cancelled", "reopen"], none],
    // This page's own run, whose start the stream tells only after the close.
    ["a start of this page's run told after the close", ["ask", "answer a", "close", "unmount", "start a", "progress a", "reopen"], asked],
    ["a run whose id came after the close, its start told before", ["ask", "close", "unmount", "start a", "answer a", "progress a", "reopen"], asked],
    ["a run whose id came after the close, its start told after", ["ask", "close", "unmount", "answer a", "reopen", "start a", "end a cancelled"], asked],
    // An edit's render, its delay running out after the close: it is not asked for.
    ["a render due after the close", ["render p1", "close", "unmount", "reopen", "rendered"], none],
    // A stroke on its way and two queued: the close stops the first, whose refusal can come
    // before the workspace goes, after it, or after the reopen; the queued ones never go out.
    ["the stroke's refusal before the workspace goes", ["strokes", "close", "refusal", "unmount", "reopen"], firstStrokeOnly],
    ["the stroke's refusal after the workspace went", ["strokes", "close", "unmount", "refusal", "reopen"], firstStrokeOnly],
    ["the stroke's refusal after the reopen", ["strokes", "close", "unmount", "reopen", "refusal"], firstStrokeOnly],
    ["the stroke's end and refusal after the reopen", ["strokes", "close", "unmount", "reopen", "end p1 cancelled", "refusal"], firstStrokeOnly],
    // A model download the stroke waited on, whose end the server tells after the close.
    ["a download the stroke waited on", ["strokes", "download model.bin", "close", "unmount", "reopen", "refusal"], firstStrokeOnly],
    // The reopened project's own jobs still show, and a download that goes on shows again once it reports.
    ["a download that goes on", ["download model.bin", "close", "unmount", "reopen", "download model.bin"], { ...none, cards: ["model.bin"] }],
    ["a job of the reopened project", ["start a", "close", "unmount", "reopen", "start b"], { ...none, cards: ["b"] }],
    ["a stroke of the reopened project", ["strokes", "close", "unmount", "refusal", "reopen", "stroke p4"], { cards: ["p4"], error: null, sent: ["p1", "p4"] }],
  ])("%s", async (_name, steps, shown) => {
    expect(await play(steps)).toEqual(shown);
  });
});
