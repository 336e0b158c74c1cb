// The editing actions every screen uses.
import { api } from "../api/client";
import { usePreferences } from "../state/preferences";
import { createActionChain, debounceLast } from "./actionChain";
import type { Op } from "./ops";
import { invalidateScene } from "./sceneQuery";

const chain = createActionChain(invalidateScene);

export const applyOp = (op: Op) => chain(() => api.applyCommand(op));
export const undoOp = () => chain(() => api.undo());
export const redoOp = () => chain(() => api.redo());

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
