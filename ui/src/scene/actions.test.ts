import { afterEach, describe, expect, test, vi } from "vitest";
import {
  AUTO_RENDER_DELAY_MS,
  applyOp,
  applyOpFrom,
  notePairedHistorySteps,
  queueAutoRender,
  redoOp,
  settleAutoRender,
  undoOp,
  useAutoRender,
  useHistoryMoves,
} from "./actions";
import { useJobs } from "../state/jobs";
import { ops } from "./ops";
import { QueryObserver } from "@tanstack/react-query";
import { queryClient, SCENE_KEY } from "../api/queryClient";
import { invalidateScene, sceneQuery, type SceneState } from "./sceneQuery";
import { untilState } from "../test/untilState";

// A server whose history moves its epoch by one per change.
function fakeServer() {
  let epoch = 0;
  let renders = 0;
  const calls: string[] = [];
  const pipelines: Array<Record<string, unknown>> = [];
  const reply = (body: unknown) =>
    new Response(JSON.stringify(body), { status: 200, headers: { "Content-Type": "application/json" } });
  vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
    const url = String(input);
    const method = init?.method ?? "GET";
    if (url.endsWith("/scene.json")) return reply({ epoch, scene: { project: { name: "x" }, pages: {} } });
    if (url.endsWith("/config")) return reply({ pipeline: { renderer: "velumi-renderer" } });
    if (url.endsWith("/pipelines")) {
      renders++;
      pipelines.push(JSON.parse(String(init?.body)));
      return reply({ operationId: `render-${renders}` });
    }
    if (method === "DELETE") {
      calls.push(`${method} ${url.replace("/api/v1", "")}`);
      return new Response(null, { status: 204 });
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
    pipelines,
    renders: () => renders,
    change: async (count: number) => {
      await untilState(() => expect(observer.getCurrentResult().isFetching).toBe(false));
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
    expect(server.calls).toEqual(["POST /history/undo?step=edit", "POST /history/undo?step=edit"]);
    await redoOp();
    expect(server.calls.slice(2)).toEqual(["POST /history/redo?step=edit", "POST /history/redo?step=edit"]);
    await undoOp();
    expect(server.calls.slice(4)).toEqual(["POST /history/undo?step=edit", "POST /history/undo?step=edit"]);
  });

  test("any other change ends the pairing", async () => {
    const server = fakeServer();
    await server.change(2);
    notePairedHistorySteps(2);
    await applyOp(ops.updateProjectMeta({ name: "y" }));
    await undoOp();
    expect(server.calls).toEqual(["POST /history/apply", "POST /history/undo?step=edit"]);

    await server.change(2);
    notePairedHistorySteps(6);
    await server.change(1); // an edit made elsewhere
    await undoOp();
    expect(server.calls.slice(2)).toEqual(["POST /history/undo?step=edit"]);
  });
});

describe("automatic renders", () => {
  afterEach(() => vi.useRealTimers());

  // Lets the delay of every queued render pass and the renders start.
  async function letRendersStart(server: ReturnType<typeof fakeServer>, count: number) {
    await vi.advanceTimersByTimeAsync(AUTO_RENDER_DELAY_MS);
    await untilState(() => expect(server.renders()).toBe(count));
  }

  test("each page renders once after its last edit, and the render joins the edit's undo step", async () => {
    vi.useFakeTimers();
    const server = fakeServer();
    queueAutoRender("page-a");
    queueAutoRender("page-b");
    queueAutoRender("page-a");
    await letRendersStart(server, 2);
    expect(server.pipelines.map((p) => [p.pages, p.undoWithEdit])).toEqual([
      [["page-b"], true],
      [["page-a"], true],
    ]);
    expect(useAutoRender.getState().busy).toBe(true);
    for (const id of ["render-1", "render-2"]) {
      useJobs.setState((s) => ({ jobs: { ...s.jobs, [id]: { id, kind: "pipeline", status: "completed", warnings: [] } } }));
      settleAutoRender(id);
    }
    expect(useAutoRender.getState().busy).toBe(false);
  });

  test("a render names the epoch of the page's last edit, and one queued with no edit since names none", async () => {
    vi.useFakeTimers();
    const server = fakeServer();
    const edit = async (pageId: string) => {
      await applyOp(ops.updateProjectMeta({ name: pageId }));
      queueAutoRender(pageId);
    };
    await edit("page-a"); // epoch 1
    await edit("page-b"); // epoch 2
    await edit("page-a"); // epoch 3
    queueAutoRender("page-c");
    await letRendersStart(server, 3);
    expect(server.pipelines.map((p) => [p.pages, p.editEpoch])).toEqual([
      [["page-b"], 2],
      [["page-a"], 3],
      [["page-c"], undefined],
    ]);
    for (const id of ["render-1", "render-2", "render-3"]) {
      useJobs.setState((s) => ({ jobs: { ...s.jobs, [id]: { id, kind: "pipeline", status: "completed", warnings: [] } } }));
      settleAutoRender(id);
    }
  });

  test("undo drops a render still waiting and stops one running, so neither lands on the undone state", async () => {
    vi.useFakeTimers();
    const server = fakeServer();
    queueAutoRender("page-a");
    await letRendersStart(server, 1);
    useJobs.setState({ jobs: { "render-1": { id: "render-1", kind: "pipeline", status: "running", warnings: [] } } });
    queueAutoRender("page-b");
    await undoOp();
    await vi.advanceTimersByTimeAsync(AUTO_RENDER_DELAY_MS * 2);
    expect(server.renders()).toBe(1);
    expect(server.calls).toEqual(["DELETE /operations/render-1", "POST /history/undo?step=edit"]);
    useJobs.setState({ jobs: { "render-1": { id: "render-1", kind: "pipeline", status: "cancelled", warnings: [] } } });
    settleAutoRender("render-1");
    expect(useAutoRender.getState().busy).toBe(false);
  });

  test("a focused text field hears of every undo and redo that moved the history, by its epoch", async () => {
    const server = fakeServer();
    await undoOp();
    expect(useHistoryMoves.getState().epoch).toBe(1);
    await redoOp();
    expect(server.calls).toEqual(["POST /history/undo?step=edit", "POST /history/redo?step=edit"]);
    expect(useHistoryMoves.getState().epoch).toBe(2);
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
