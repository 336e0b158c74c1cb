// The current page at the chosen zoom. The editing tools and layers build on it.
import { ImagePlus } from "lucide-react";
import { useEffect, useLayoutEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import type { ScenePage } from "../api/types";
import { useBlobImageUrl } from "../scene/blobImage";
import { imageBlob } from "../scene/sceneQuery";
import { useEditorUi } from "../state/editorUi";
import { fitScale, setPageSize, setViewport } from "./zoom";

export function CanvasView({ page }: { page: ScenePage | undefined }) {
  const { t } = useTranslation();
  const area = useRef<HTMLDivElement>(null);
  const scale = useEditorUi((s) => s.scale);
  const autoFit = useEditorUi((s) => s.autoFitEnabled);
  const source = useBlobImageUrl(imageBlob(page, "source"));
  const rendered = useBlobImageUrl(imageBlob(page, "rendered"));
  const showRendered = useEditorUi((s) => s.showRenderedImage);

  useLayoutEffect(() => {
    const element = area.current;
    if (!element) return;
    const observer = new ResizeObserver(() => setViewport(element.clientWidth, element.clientHeight));
    observer.observe(element);
    setViewport(element.clientWidth, element.clientHeight);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    setPageSize(page ? { width: page.width, height: page.height } : null);
    const element = area.current;
    if (page && autoFit && element) {
      useEditorUi.getState().setScale(fitScale({ width: element.clientWidth, height: element.clientHeight }, page));
    }
  }, [page?.id, page?.width, page?.height, autoFit]);

  return (
    <div
      className="canvas-area"
      ref={area}
      onWheel={(event) => {
        if (!event.ctrlKey) return;
        event.preventDefault();
        const ui = useEditorUi.getState();
        ui.setAutoFit(false);
        ui.setScale(ui.scale + (event.deltaY < 0 ? 1 : -1));
      }}
    >
      {page ? (
        <div className="canvas-stage">
          <div
            className="canvas-page"
            style={{ width: (page.width * scale) / 100, height: (page.height * scale) / 100 }}
            data-testid="canvas-page"
          >
            {source && <img src={showRendered && rendered ? rendered : source} alt="" draggable={false} />}
          </div>
        </div>
      ) : (
        <div className="canvas-empty">
          <span className="empty-icon">
            <ImagePlus size={26} />
          </span>
          {t("workspace.importPrompt")}
        </div>
      )}
    </div>
  );
}
