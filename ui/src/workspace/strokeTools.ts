// What a brush tool paints on and where the result goes.
import type { Mode } from "../state/editorUi";
import type { MaskRole } from "./maskUploads";

export interface StrokeTarget {
  // The canvas the stroke is drawn on.
  layer: "brush" | "segment";
  color: string | null;
  composite: GlobalCompositeOperation;
  role: MaskRole;
}

export const isBrushTool = (mode: Mode) => mode === "brush" || mode === "eraser" || mode === "repairBrush";

export function strokeTarget(
  mode: Mode,
  view: { showSegmentationMask: boolean; showBrushLayer: boolean },
  brushColor: string,
): StrokeTarget | null {
  if (mode === "brush") return { layer: "brush", color: brushColor, composite: "source-over", role: "brushInpaint" };
  if (mode === "eraser" && !view.showSegmentationMask && view.showBrushLayer)
    return { layer: "brush", color: null, composite: "destination-out", role: "brushInpaint" };
  if (mode === "eraser") return { layer: "segment", color: "#000000", composite: "source-over", role: "segment" };
  if (mode === "repairBrush") return { layer: "segment", color: "#ffffff", composite: "source-over", role: "segment" };
  return null;
}

export const DEFAULT_INPAINTER = "lama-manga";
