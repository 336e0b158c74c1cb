import { afterEach, describe, expect, test, vi } from "vitest";
import { applyOp, notePairedHistorySteps, redoOp, undoOp } from "./actions";
import { ops } from "./ops";
import { QueryObserver } from "@tanstack/react-query";
import { queryClient } from "../api/queryClient";
import { invalidateScene, sceneQuery } from "./sceneQuery";

// A server whose history moves its epoch by one per change.
function fakeServer() {
  let epoch = 0;
  const calls: string[] = [];
  const reply = (body: unknown) =>
    new Response(JSON.stringify(body), { status: 200, headers: { "Content-Type": "application/json" } });
  vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
    const url = String(input);
    const method = init?.method ?? "GET";
    if (url.endsWith("/scene.json")) return reply({ epoch, scene: { project: { name: "x" }, pages: {} } });
    calls.push(`${method} ${url.replace("/api/v1", "")}`);
    epoch++;
    return reply({ epoch });
  });
  // The mounted screen's observer, so that invalidation reads the scene again.
  const observer = new QueryObserver(queryClient, sceneQuery);
  unsubscribe = observer.subscribe(() => undefined);
  return {
    calls,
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
