// The editing actions every screen uses.
import { api } from "../api/client";
import { usePreferences } from "../state/preferences";
import { createActionChain } from "./actionChain";
import type { Op } from "./ops";
import { invalidateScene, type SceneState } from "./sceneQuery";
import { queryClient, SCENE_KEY } from "../api/queryClient";
import { create } from "zustand";
import { isClosedJob, projectSession, useJobs } from "../state/jobs";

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

// Every press moves one step of the user on the server: an edit together
// with the automatic render that joined it there (renders are started with
// the edit's epoch), however the two interleaved with other edits and
// other pages' renders.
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

// The epoch after the latest undo or redo that moved the history: a focused
// text field takes over the stored text once it holds a scene that new,
// which it otherwise leaves alone while it is being typed in.
export const useHistoryMoves = create<{ epoch: number | null }>()(() => ({ epoch: null }));

function historyMove(direction: "undo" | "redo") {
  return chain(() => {
    // A render still waiting or running would land on top of the moved
    // history, show the state that was just left and empty the redo list.
    stopAutoRenders();
    return step(direction);
  }).then((reply) => {
    if (typeof reply?.epoch === "number") useHistoryMoves.setState({ epoch: reply.epoch });
    return reply;
  });
}

// An edit built when its turn in the chain comes, from the scene as the
// edits before it left it: quick clicks on "+" add up instead of each
// starting from the value the screen showed. None built, nothing sent.
export const applyOpFrom = (build: () => Op | null) =>
  chain(async () => {
    const op = build();
    if (!op) return undefined;
    pair = null;
    const reply = (await api.applyCommand(op)) as EpochReply;
    if (typeof reply?.epoch === "number") lastEditEpoch = reply.epoch;
    return reply;
  });
export const applyOp = (op: Op) => applyOpFrom(() => op);
export const undoOp = () => historyMove("undo");
export const redoOp = () => historyMove("redo");

export const AUTO_RENDER_DELAY_MS = 500;

// The epoch of the latest edit applied: the edit whose reply a caller of
// `queueAutoRender` has just awaited. Its render names it, so that on the
// server the render joins that edit's undo step even when other edits were
// applied before the render ended.
let lastEditEpoch: number | null = null;

// Automatic renders, per page: the delay of each page's last edit, the
// renders being started and the render jobs running (by operation id).
const renderTimers = new Map<string, ReturnType<typeof setTimeout>>();
const renderEdits = new Map<string, number>();
let rendersStarting = 0;
const runningRenders = new Set<string>();
// Grows with every stop: a render whose start was on its way when the
// renders were stopped is stopped as soon as its id is known.
let renderStops = 0;

// Whether an automatic render is waiting for its delay or running; shown on
// the workspace, so that whoever waits for the page to settle can see it.
export const useAutoRender = create<{ busy: boolean }>()(() => ({ busy: false }));
const showBusy = () =>
  useAutoRender.setState({ busy: renderTimers.size > 0 || rendersStarting > 0 || runningRenders.size > 0 });

// Whether `jobId` is one of this page's automatic renders still running.
export const isAutoRender = (jobId: string) => runningRenders.has(jobId);

// Called when a job ends (and for every job of a fresh snapshot).
export function settleAutoRender(jobId: string) {
  const job = useJobs.getState().jobs[jobId];
  if (job && job.status === "running") return;
  if (runningRenders.delete(jobId)) showBusy();
}

function stopAutoRenders() {
  for (const timer of renderTimers.values()) clearTimeout(timer);
  renderTimers.clear();
  renderEdits.clear();
  renderStops++;
  for (const id of runningRenders) void api.cancelOperation(id).catch(() => undefined);
  showBusy();
}

// A render queued while a project was open is not started once it has
// closed: the project open by then, the same one perhaps, did not ask for it.
async function startRender(pageId: string, editEpoch: number | undefined, session: number) {
  const stopsAtStart = renderStops;
  rendersStarting++;
  showBusy();
  try {
    const config = await api.getConfig();
    const renderer = config.pipeline?.renderer;
    if (!renderer || renderStops !== stopsAtStart || projectSession() !== session) return;
    const defaultFont = usePreferences.getState().defaultFont ?? undefined;
    const { operationId } = await api.startPipeline({
      steps: [renderer],
      pages: [pageId],
      undoWithEdit: true,
      ...(editEpoch !== undefined ? { editEpoch } : {}),
      ...(defaultFont ? { defaultFont } : {}),
    });
    // Its project closed while the start was on its way: its end is not told.
    if (!operationId || isClosedJob(operationId)) return;
    if (renderStops !== stopsAtStart) {
      void api.cancelOperation(operationId).catch(() => undefined);
      return;
    }
    // A quick render may have finished before its start was answered.
    const job = useJobs.getState().jobs[operationId];
    if (!job || job.status === "running") runningRenders.add(operationId);
  } catch (error) {
    console.error("Auto-render failed:", error);
  } finally {
    rendersStarting--;
    showBusy();
  }
}

// A render of `pageId`, 500 ms after the last edit of that page: an edit of
// another page meanwhile does not take the first page's render away.
export function queueAutoRender(pageId: string) {
  const waiting = renderTimers.get(pageId);
  if (waiting) clearTimeout(waiting);
  // Taken once: a render queued with no edit applied since has none.
  if (lastEditEpoch !== null) renderEdits.set(pageId, lastEditEpoch);
  lastEditEpoch = null;
  const session = projectSession();
  renderTimers.set(
    pageId,
    setTimeout(() => {
      renderTimers.delete(pageId);
      const editEpoch = renderEdits.get(pageId);
      renderEdits.delete(pageId);
      void startRender(pageId, editEpoch, session);
    }, AUTO_RENDER_DELAY_MS),
  );
  showBusy();
}
