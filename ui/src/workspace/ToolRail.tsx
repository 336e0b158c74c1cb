// The tool rail at the canvas's left edge, and the brush panel that floats
// beside it while a brush tool is active.
import { Brush, Eraser, MousePointer2, PanelLeftClose, PanelLeftOpen, SquareDashed, Wand2 } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { shortcutText } from "../menu/shortcutText";
import { useEditorUi, type Mode } from "../state/editorUi";
import { isMac, usePreferences, type ShortcutId } from "../state/preferences";
import { Tip } from "../ui/Tip";
import { BRUSH_MAX, BRUSH_MIN, BRUSH_STEP } from "./geometry";
import { isBrushTool } from "./strokeTools";

export const TOOLS: Array<{ mode: Mode; label: string; icon: ReactNode; shortcut: ShortcutId }> = [
  { mode: "select", label: "toolRail.select", icon: <MousePointer2 size={17} />, shortcut: "select" },
  { mode: "block", label: "toolRail.block", icon: <SquareDashed size={17} />, shortcut: "block" },
  { mode: "brush", label: "toolRail.brush", icon: <Brush size={17} />, shortcut: "brush" },
  { mode: "eraser", label: "toolRail.eraser", icon: <Eraser size={17} />, shortcut: "eraser" },
  { mode: "repairBrush", label: "toolRail.repairBrush", icon: <Wand2 size={17} />, shortcut: "repairBrush" },
];

export function ToolRail() {
  const { t } = useTranslation();
  const mode = useEditorUi((s) => s.mode);
  const showNavigator = useEditorUi((s) => s.showNavigator);
  const shortcuts = usePreferences((s) => s.shortcuts);
  const navigatorLabel = showNavigator ? t("navigator.hide") : t("navigator.show");
  return (
    <div className="tool-rail" role="toolbar" aria-orientation="vertical">
      <Tip label={navigatorLabel} side="right">
        <button
          className="rail-btn"
          aria-label={navigatorLabel}
          onClick={() => useEditorUi.getState().set({ showNavigator: !showNavigator })}
        >
          {showNavigator ? <PanelLeftClose size={17} /> : <PanelLeftOpen size={17} />}
        </button>
      </Tip>
      <span className="rail-sep" />
      {TOOLS.map((tool) => {
        const label = `${t(tool.label)} (${shortcutText(shortcuts[tool.shortcut], isMac())})`;
        return (
          <Tip key={tool.mode} label={label} side="right">
            <button
              className="rail-btn"
              aria-label={label}
              aria-pressed={mode === tool.mode}
              onClick={() => useEditorUi.getState().setMode(tool.mode)}
            >
              {tool.icon}
            </button>
          </Tip>
        );
      })}
    </div>
  );
}

export function BrushPanel() {
  const { t } = useTranslation();
  const mode = useEditorUi((s) => s.mode);
  const brush = usePreferences((s) => s.brushConfig);
  // The slider moves freely and is committed on release.
  const [size, setSize] = useState(brush.size);
  useEffect(() => setSize(brush.size), [brush.size]);
  if (!isBrushTool(mode)) return null;
  const commit = () => usePreferences.getState().setPreferences({ brushConfig: { ...brush, size } });
  return (
    <div className="brush-panel" onPointerDown={(event) => event.stopPropagation()}>
      <label className="brush-row">
        <span className="field-label">{t("toolbar.brushSize")}</span>
        <input
          type="range"
          min={BRUSH_MIN}
          max={BRUSH_MAX}
          step={BRUSH_STEP}
          value={size}
          aria-label={t("toolbar.brushSize")}
          onChange={(event) => setSize(Number(event.target.value))}
          onPointerUp={commit}
          onKeyUp={commit}
        />
        <span className="brush-value">{size} px</span>
      </label>
      {mode === "brush" && (
        <label className="brush-row">
          <span className="field-label">{t("toolbar.brushColor")}</span>
          <input
            type="color"
            value={brush.color}
            aria-label={t("toolbar.brushColor")}
            onChange={(event) => usePreferences.getState().setPreferences({ brushConfig: { ...brush, color: event.target.value } })}
          />
        </label>
      )}
    </div>
  );
}
