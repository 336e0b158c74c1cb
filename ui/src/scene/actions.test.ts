import { afterEach, describe, expect, test, vi } from "vitest";
import { applyOp, applyOpFrom, notePairedHistorySteps, queueAutoRender, redoOp, settleAutoRender, undoOp } from "./actions";
import { useJobs } from "../state/jobs";
import { ops } from "./ops";
import { QueryObserver } from "@tanstack/react-query";
import { queryClient, SCENE_KEY } from "../api/queryClient";
import { invalidateScene, sceneQuery, type SceneState } from "./sceneQuery";

// A server whose history moves its epoch by one per change.
function fakeServer() {
  let epoch = 0;
  let renders = 0;
  const calls: string[] = [];
  const reply = (body: unknown) =>
    new Response(JSON.stringify(body), { status: 200, headers: { "Content-Type": "application/json" } });
  vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
    const url = String(input);
    const method = init?.method ?? "GET";
    if (url.endsWith("/scene.json")) return reply({ epoch, scene: { project: { name: "x" }, pages: {} } });
    if (url.endsWith("/config")) return reply({ pipeline: { renderer: "velumi-renderer" } });
    if (url.endsWith("/pipelines")) {
      renders++;
      return reply({ operationId: `render-${renders}` });
    }
    calls.push(`${method} ${url.replace("/api/v1", "")}`);
    epoch++;
    return reply({ epoch });
  });
  // The mounted screen's observer, so that invalidation reads the scene again.
  const observer = new QueryObserver(queryClient, sceneQuery);
  unsubscribe = observer.subscribe(() => undefined);
  return {
    calls,
    renders: () => renders,
    change: async (count: number) => {
      await vi.waitFor(() => expect(observer.getCurrentResult().isFetching).toBe(false));
      epoch += count;
      await invalidateScene();
    },
  };
}

let unsubscribe = () => {};
afterEach(() => {
  unsubscribe();
  useJobs.setState({ jobs: {} });
  queryClient.clear();
  vi.restoreAllMocks();
});

describe("a replacing import is one undo step", () => {
  test("one Undo takes back both entries, one Redo brings both again", async () => {
    const server = fakeServer();
    await server.change(2); // clear + import
    notePairedHistorySteps(2);
    await undoOp();
    expect(server.calls).toEqual(["POST /history/undo", "POST /history/undo"]);
    await redoOp();
    expect(server.calls.slice(2)).toEqual(["POST /history/redo", "POST /history/redo"]);
    await undoOp();
    expect(server.calls.slice(4)).toEqual(["POST /history/undo", "POST /history/undo"]);
  });

  test("any other change ends the pairing", async () => {
    const server = fakeServer();
    await server.change(2);
    notePairedHistorySteps(2);
    await applyOp(ops.updateProjectMeta({ name: "y" }));
    await undoOp();
    expect(server.calls).toEqual(["POST /history/apply", "POST /history/undo"]);

    await server.change(2);
    notePairedHistorySteps(6);
    await server.change(1); // an edit made elsewhere
    await undoOp();
    expect(server.calls.slice(2)).toEqual(["POST /history/undo"]);
  });
});

describe("an edit and the automatic render it triggered are one undo step", () => {
  // The edit, then its queued render, which ends with `status` after
  // adding `entries` history entries, then `later` entries from elsewhere.
  async function editThenRender(status: string, entries: number, later = 0) {
    const server = fakeServer();
    await applyOp(ops.updateProjectMeta({ name: "y" }));
    queueAutoRender("page-1");
    await vi.waitFor(() => expect(server.renders()).toBe(1));
    await server.change(entries);
    useJobs.setState({ jobs: { "render-1": { id: "render-1", kind: "pipeline", status, warnings: [] } } });
    settleAutoRender("render-1");
    if (later) await server.change(later);
    return server;
  }

  test.each([
    ["the render landed next", "completed", 1, 0, 2],
    ["the render changed nothing", "completed", 0, 0, 1],
    ["the render failed", "failed", 0, 0, 1],
    ["something else changed after the render", "completed", 1, 1, 1],
  ])("%s", async (_name, status, entries, later, undos) => {
    const server = await editThenRender(status, entries, later);
    await undoOp();
    expect(server.calls).toEqual(["POST /history/apply", ...Array(undos).fill("POST /history/undo")]);
  });

  test("one Redo brings back the edit and its render together", async () => {
    const server = await editThenRender("completed", 1);
    await undoOp();
    await redoOp();
    expect(server.calls.slice(3)).toEqual(["POST /history/redo", "POST /history/redo"]);
  });
});

describe("edits queued in quick succession", () => {
  test("each is built at its turn, from the scene the one before it left", async () => {
    const server = fakeServer();
    const seen: Array<number | undefined> = [];
    const build = () => {
      seen.push((queryClient.getQueryData(SCENE_KEY) as SceneState | undefined)?.epoch);
      return ops.updateProjectMeta({ name: "y" });
    };
    await Promise.all([applyOpFrom(build), applyOpFrom(build), applyOpFrom(() => null), applyOpFrom(build)]);
    expect(seen.slice(1)).toEqual([1, 2]);
    expect(server.calls).toEqual(["POST /history/apply", "POST /history/apply", "POST /history/apply"]);
  });
});
