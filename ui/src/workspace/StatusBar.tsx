import { useTranslation } from "react-i18next";
import type { ScenePage } from "../api/types";
import { useEditorUi } from "../state/editorUi";

export function StatusBar({ page }: { page: ScenePage | undefined }) {
  const { t } = useTranslation();
  const scale = useEditorUi((s) => s.scale);
  return (
    <div className="status-bar">
      <span>{t("statusBar.zoom")}</span>
      <input
        type="range"
        min={10}
        max={100}
        step={5}
        value={scale}
        aria-label={t("statusBar.zoom")}
        onChange={(event) => {
          const ui = useEditorUi.getState();
          ui.setAutoFit(false);
          ui.setScale(Number(event.target.value));
        }}
      />
      <span>{scale}%</span>
      <span className="spacer" />
      <span>{t("statusBar.canvas", { size: page ? `${page.width} x ${page.height}` : "--" })}</span>
    </div>
  );
}
