// The editing actions every screen uses.
import { api } from "../api/client";
import { usePreferences } from "../state/preferences";
import { createActionChain, debounceLast } from "./actionChain";
import type { Op } from "./ops";
import { invalidateScene, type SceneState } from "./sceneQuery";
import { queryClient, SCENE_KEY } from "../api/queryClient";
import { create } from "zustand";
import { useJobs } from "../state/jobs";

const chain = createActionChain(invalidateScene);

// A page import that replaces every page is two entries of the server's
// history (the removals, then the additions); the user made one change, so
// one Undo takes back both and one Redo brings both again. The pair is
// remembered by the epoch that follows it: any other change moves the
// epoch and ends the pairing.
type Pair = { next: "undo" | "redo"; epoch: number };
let pair: Pair | null = null;

const sceneEpoch = () => (queryClient.getQueryData(SCENE_KEY) as SceneState | undefined)?.epoch;
type EpochReply = { epoch?: number | null } | undefined;

export function notePairedHistorySteps(epoch: number) {
  pair = { next: "undo", epoch };
}

async function step(direction: "undo" | "redo") {
  const send = direction === "undo" ? api.undo : api.redo;
  const paired = pair?.next === direction && pair.epoch === sceneEpoch();
  pair = null;
  let reply = (await send()) as EpochReply;
  if (paired) reply = (await send()) as EpochReply;
  if (paired && typeof reply?.epoch === "number") {
    pair = { next: direction === "undo" ? "redo" : "undo", epoch: reply.epoch };
  }
  return reply;
}

// The epoch the last edit made here, while nothing else was undone or
// redone since: the automatic render it queues pairs with it.
let lastEditEpoch: number | null = null;

// An edit built when its turn in the chain comes, from the scene as the
// edits before it left it: quick clicks on "+" add up instead of each
// starting from the value the screen showed. None built, nothing sent.
export const applyOpFrom = (build: () => Op | null) =>
  chain(async () => {
    const op = build();
    if (!op) return undefined;
    pair = null;
    const reply = (await api.applyCommand(op)) as EpochReply;
    lastEditEpoch = typeof reply?.epoch === "number" ? reply.epoch : null;
    return reply;
  });
export const applyOp = (op: Op) => applyOpFrom(() => op);
export const undoOp = () =>
  chain(() => {
    lastEditEpoch = null;
    return step("undo");
  });
export const redoOp = () =>
  chain(() => {
    lastEditEpoch = null;
    return step("redo");
  });

// Render jobs queued after an edit: the epoch of that edit (none after an
// undo or redo) and which call of `queueAutoRender` started them.
const autoRenders = new Map<string, { editEpoch: number | null; call: number }>();

// Whether an automatic render is waiting for its delay or running; shown on
// the workspace, so that whoever waits for the page to settle can see it.
export const useAutoRender = create<{ busy: boolean }>()(() => ({ busy: false }));
let renderCalls = 0;
const renderDone = (call: number) => {
  if (call === renderCalls) useAutoRender.setState({ busy: false });
};

// An edit and the automatic render it triggered are one step for the user,
// as a replacing import's two entries are: once the render has landed as
// the very next history entry (and the scene has been read again), one Undo
// takes back both. A render that changed nothing, failed, or was followed
// by anything else pairs with nothing.
export function settleAutoRender(jobId: string) {
  const render = autoRenders.get(jobId);
  if (render === undefined) return;
  const job = useJobs.getState().jobs[jobId];
  if (!job || job.status === "running") return;
  autoRenders.delete(jobId);
  const { editEpoch, call } = render;
  if (job.status === "completed" && editEpoch !== null && lastEditEpoch === editEpoch && sceneEpoch() === editEpoch + 1)
    pair = { next: "undo", epoch: editEpoch + 1 };
  renderDone(call);
}

export const AUTO_RENDER_DELAY_MS = 500;

// A render of the last edited page, 500 ms after the last edit.
const debouncedRender = debounceLast<{ pageId: string; call: number }>(AUTO_RENDER_DELAY_MS, async ({ pageId, call }) => {
  try {
    const config = await api.getConfig();
    const renderer = config.pipeline?.renderer;
    if (!renderer) return renderDone(call);
    const defaultFont = usePreferences.getState().defaultFont ?? undefined;
    const editEpoch = lastEditEpoch;
    const { operationId } = await api.startPipeline({
      steps: [renderer],
      pages: [pageId],
      ...(defaultFont ? { defaultFont } : {}),
    });
    if (!operationId) return renderDone(call);
    autoRenders.set(operationId, { editEpoch, call });
    // A quick render may have finished before its start was answered.
    const job = useJobs.getState().jobs[operationId];
    if (job && job.status !== "running") {
      await invalidateScene();
      settleAutoRender(operationId);
    }
  } catch (error) {
    console.error("Auto-render failed:", error);
    renderDone(call);
  }
});

export function queueAutoRender(pageId: string) {
  renderCalls++;
  useAutoRender.setState({ busy: true });
  debouncedRender({ pageId, call: renderCalls });
}
