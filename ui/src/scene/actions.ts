// The editing actions every screen uses.
import { api } from "../api/client";
import { usePreferences } from "../state/preferences";
import { createActionChain, debounceLast } from "./actionChain";
import type { Op } from "./ops";
import { invalidateScene, type SceneState } from "./sceneQuery";
import { queryClient, SCENE_KEY } from "../api/queryClient";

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

export const applyOp = (op: Op) =>
  chain(() => {
    pair = null;
    return api.applyCommand(op);
  });
export const undoOp = () => chain(() => step("undo"));
export const redoOp = () => chain(() => step("redo"));

export const AUTO_RENDER_DELAY_MS = 500;

// A render of the last edited page, 500 ms after the last edit.
export const queueAutoRender = debounceLast<string>(AUTO_RENDER_DELAY_MS, async (pageId) => {
  try {
    const config = await api.getConfig();
    const renderer = config.pipeline?.renderer;
    if (!renderer) return;
    const defaultFont = usePreferences.getState().defaultFont ?? undefined;
    await api.startPipeline({ steps: [renderer], pages: [pageId], ...(defaultFont ? { defaultFont } : {}) });
  } catch (error) {
    console.error("Auto-render failed:", error);
  }
});
