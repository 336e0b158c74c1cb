// The Layers tab: the page's six layers, top to bottom, each with its eye
// toggle and a dot lit when the layer has content.
import { Brush, Eye, EyeOff, Image as ImageIcon, Layers, ScanLine, Sparkles, Type } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { ScenePage } from "../api/types";
import { imageBlob, maskBlob, textNodes } from "../scene/sceneQuery";
import { useEditorUi, type EditorUiState } from "../state/editorUi";

type Toggle = keyof Pick<
  EditorUiState,
  "showRenderedImage" | "showTextBlocksOverlay" | "showBrushLayer" | "showInpaintedImage" | "showSegmentationMask"
>;

interface Row {
  id: string;
  label: string;
  icon: ReactNode;
  content: (page: ScenePage | undefined) => boolean;
  toggle: Toggle | null;
}

export const LAYER_ROWS: Row[] = [
  { id: "rendered", label: "layers.rendered", icon: <Type size={14} />, content: (p) => !!imageBlob(p, "rendered"), toggle: "showRenderedImage" },
  { id: "textBlocks", label: "layers.textBlocks", icon: <Layers size={14} />, content: (p) => textNodes(p).length > 0, toggle: "showTextBlocksOverlay" },
  { id: "brush", label: "layers.brush", icon: <Brush size={14} />, content: (p) => !!maskBlob(p, "brushInpaint"), toggle: "showBrushLayer" },
  { id: "inpainted", label: "layers.inpainted", icon: <Sparkles size={14} />, content: (p) => !!imageBlob(p, "inpainted"), toggle: "showInpaintedImage" },
  { id: "mask", label: "layers.mask", icon: <ScanLine size={14} />, content: (p) => !!maskBlob(p, "segment"), toggle: "showSegmentationMask" },
  { id: "base", label: "layers.base", icon: <span className="raw-icon">RAW</span>, content: (p) => !!imageBlob(p, "source"), toggle: null },
];

export function LayersTab({ page }: { page: ScenePage | undefined }) {
  const { t } = useTranslation();
  const ui = useEditorUi();
  return (
    <div className="layer-list" role="list">
      {LAYER_ROWS.map((row) => {
        const content = row.content(page);
        const shown = row.toggle ? ui[row.toggle] : true;
        const label = t(row.label);
        return (
          <div key={row.id} className={`layer-row${content ? "" : " empty"}`} role="listitem" data-layer-row={row.id}>
            {row.toggle ? (
              <button
                className="icon-btn eye"
                aria-label={label}
                aria-pressed={shown}
                disabled={!content}
                onClick={() => ui.set({ [row.toggle!]: !shown })}
              >
                {shown ? <Eye size={14} /> : <EyeOff size={14} />}
              </button>
            ) : (
              <span className="icon-btn eye static">
                <ImageIcon size={14} />
              </span>
            )}
            <span className="layer-icon">{row.icon}</span>
            <span className="layer-name">{label}</span>
            <span className={`layer-dot${content ? " lit" : ""}`} aria-label={content ? "content" : "empty"} />
          </div>
        );
      })}
    </div>
  );
}
