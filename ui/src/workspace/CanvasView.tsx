// The current page as a stack of layers under one zoom: the source image,
// the segmentation mask, the inpainted image, the brush layer, the live
// stroke, the text boxes and the rendered image; with the tool rail, the
// brush panel and the canvas's own pointer handling.
import { ImagePlus, Trash2 } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { CONFIG_KEY, queryClient } from "../api/queryClient";
import type { SceneNode, ScenePage } from "../api/types";
import { useBlobImageUrl } from "../scene/blobImage";
import { imageBlob } from "../scene/sceneQuery";
import { useEditorUi } from "../state/editorUi";
import { usePreferences } from "../state/preferences";
import { useSelection } from "../state/selection";
import { createTextBox, deleteSelectedBlocks } from "./editing";
import { FadeImage } from "./FadeImage";
import { clampToPage, createdBox, outlineBox, strokeBounds, toPage, type Box, type Point } from "./geometry";
import { useMaskCanvas } from "./maskCanvas";
import { uploadMask } from "./maskUploads";
import { DEFAULT_INPAINTER, isBrushTool, strokeTarget, type StrokeTarget } from "./strokeTools";
import { BrushPanel, ToolRail } from "./ToolRail";
import { TextBoxLayer } from "./TextBoxLayer";
import { fitScale, setPageSize, setViewport } from "./zoom";

interface Stroke {
  pointerId: number;
  target: StrokeTarget;
  size: number;
  points: Point[];
  canvas: HTMLCanvasElement;
}

// The live stroke as it is drawn: the segment mask may sit under the
// inpainted image, so its strokes also show on the stroke layer.
const PREVIEW = { repair: "rgba(255, 92, 92, 0.55)", erase: "rgba(20, 20, 24, 0.55)" };

function drawSegment(context: CanvasRenderingContext2D, from: Point, to: Point, size: number, color: string, composite: GlobalCompositeOperation) {
  context.globalCompositeOperation = composite;
  context.strokeStyle = color;
  context.fillStyle = color;
  context.lineWidth = size;
  context.lineCap = "round";
  context.lineJoin = "round";
  if (from === to) {
    context.beginPath();
    context.arc(to.x, to.y, size / 2, 0, Math.PI * 2);
    context.fill();
    return;
  }
  context.beginPath();
  context.moveTo(from.x, from.y);
  context.lineTo(to.x, to.y);
  context.stroke();
}

async function inpainterId(): Promise<string> {
  try {
    const config = await queryClient.ensureQueryData({ queryKey: CONFIG_KEY, queryFn: api.getConfig });
    return config.pipeline?.inpainter || DEFAULT_INPAINTER;
  } catch {
    return DEFAULT_INPAINTER;
  }
}

function ContextMenu({ at, onClose }: { at: Point; onClose: () => void }) {
  const { t } = useTranslation();
  useEffect(() => {
    const close = (event: Event) => {
      if (event instanceof KeyboardEvent && event.key !== "Escape") return;
      onClose();
    };
    window.addEventListener("pointerdown", close);
    window.addEventListener("keydown", close);
    window.addEventListener("blur", close);
    return () => {
      window.removeEventListener("pointerdown", close);
      window.removeEventListener("keydown", close);
      window.removeEventListener("blur", close);
    };
  }, [onClose]);
  return (
    <div className="menu-content context-menu" role="menu" style={{ left: at.x, top: at.y }}>
      <button
        className="menu-item danger"
        role="menuitem"
        onPointerDown={(event) => event.stopPropagation()}
        onClick={() => {
          onClose();
          void deleteSelectedBlocks("never");
        }}
      >
        <Trash2 size={14} />
        {t("workspace.deleteBlock")}
      </button>
    </div>
  );
}

export function CanvasView({ page }: { page: ScenePage | undefined }) {
  const { t } = useTranslation();
  const area = useRef<HTMLDivElement>(null);
  const pageElement = useRef<HTMLDivElement>(null);
  const segmentCanvas = useRef<HTMLCanvasElement>(null);
  const brushCanvas = useRef<HTMLCanvasElement>(null);
  const strokeCanvas = useRef<HTMLCanvasElement>(null);
  const cursor = useRef<HTMLDivElement>(null);
  const painting = useRef(false);
  const stroke = useRef<Stroke | null>(null);
  const outlineStart = useRef<Point | null>(null);
  const pan = useRef<{ pointerId: number; x: number; y: number; left: number; top: number } | null>(null);
  const touches = useRef(new Map<number, Point>());
  const pinch = useRef<{ distance: number; scale: number } | null>(null);
  const [outline, setOutline] = useState<Box | null>(null);
  const [menuAt, setMenuAt] = useState<Point | null>(null);

  const scale = useEditorUi((s) => s.scale);
  const autoFit = useEditorUi((s) => s.autoFitEnabled);
  const mode = useEditorUi((s) => s.mode);
  const showSegment = useEditorUi((s) => s.showSegmentationMask);
  const showInpainted = useEditorUi((s) => s.showInpaintedImage);
  const showBrushLayer = useEditorUi((s) => s.showBrushLayer);
  const showRendered = useEditorUi((s) => s.showRenderedImage);
  const showBoxes = useEditorUi((s) => s.showTextBlocksOverlay);
  const brushSize = usePreferences((s) => s.brushConfig.size);
  const source = useBlobImageUrl(imageBlob(page, "source"));
  const inpainted = useBlobImageUrl(imageBlob(page, "inpainted"));
  const rendered = useBlobImageUrl(imageBlob(page, "rendered"));
  const factor = scale / 100;
  const brushTool = isBrushTool(mode);

  useMaskCanvas(segmentCanvas, page, "segment", painting);
  useMaskCanvas(brushCanvas, page, "brushInpaint", painting);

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

  // Ctrl + wheel zooms by one percent a step (a touchpad pinch arrives the same way).
  useEffect(() => {
    const element = area.current;
    if (!element) return;
    const onWheel = (event: WheelEvent) => {
      if (!event.ctrlKey) return;
      event.preventDefault();
      const ui = useEditorUi.getState();
      ui.setAutoFit(false);
      ui.setScale(ui.scale + (event.deltaY < 0 ? 1 : -1));
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, []);

  const pagePoint = (event: { clientX: number; clientY: number }): Point => {
    const rect = pageElement.current!.getBoundingClientRect();
    return toPage({ x: event.clientX, y: event.clientY }, { x: rect.left, y: rect.top }, useEditorUi.getState().scale);
  };

  const moveCursor = (event: React.PointerEvent) => {
    const element = cursor.current;
    if (!element) return;
    const over = brushTool && !!pageElement.current?.contains(event.target as Node);
    element.style.display = over ? "block" : "none";
    if (over) element.style.transform = `translate(${event.clientX}px, ${event.clientY}px) translate(-50%, -50%)`;
  };

  const beginStroke = (event: React.PointerEvent) => {
    if (!page) return;
    const ui = useEditorUi.getState();
    const target = strokeTarget(ui.mode, ui, usePreferences.getState().brushConfig.color);
    if (!target) return;
    // The segmentation mask takes strokes only while it is shown.
    if (target.layer === "segment" && !ui.showSegmentationMask) return;
    const canvas = target.layer === "segment" ? segmentCanvas.current : brushCanvas.current;
    if (!canvas) return;
    const size = usePreferences.getState().brushConfig.size;
    const point = clampToPage(pagePoint(event), page);
    stroke.current = { pointerId: event.pointerId, target, size, points: [point], canvas };
    painting.current = true;
    paint(point, point);
  };

  const paint = (from: Point, to: Point) => {
    const s = stroke.current!;
    drawSegment(s.canvas.getContext("2d")!, from, to, s.size, s.target.color ?? "#000", s.target.composite);
    if (s.target.layer === "segment" && strokeCanvas.current) {
      const preview = s.target.color === "#ffffff" ? PREVIEW.repair : PREVIEW.erase;
      drawSegment(strokeCanvas.current.getContext("2d")!, from, to, s.size, preview, "source-over");
    } else if (s.target.layer === "brush" && strokeCanvas.current && !useEditorUi.getState().showBrushLayer) {
      // The brush layer is hidden: the stroke shows on the overlay while it is drawn.
      drawSegment(strokeCanvas.current.getContext("2d")!, from, to, s.size, s.target.color ?? "#000", "source-over");
    }
  };

  const endStroke = async () => {
    const s = stroke.current;
    stroke.current = null;
    if (!s || !page) return;
    const bounds = strokeBounds(s.points, s.size, page);
    const pageId = page.id;
    const png = await new Promise<Blob | null>((resolve) => s.canvas.toBlob(resolve, "image/png"));
    painting.current = false;
    const overlay = strokeCanvas.current;
    overlay?.getContext("2d")?.clearRect(0, 0, overlay.width, overlay.height);
    if (!png) return;
    const region = s.target.role === "segment" ? { pipeline: await inpainterId(), ...bounds } : undefined;
    void uploadMask({ pageId, role: s.target.role, png, region });
  };

  const onPointerDown = (event: React.PointerEvent) => {
    setMenuAt(null);
    if (event.pointerType === "touch") {
      touches.current.set(event.pointerId, { x: event.clientX, y: event.clientY });
      if (touches.current.size === 2) {
        const [a, b] = [...touches.current.values()];
        pinch.current = { distance: Math.hypot(a.x - b.x, a.y - b.y), scale: useEditorUi.getState().scale };
        stroke.current = null;
        painting.current = false;
        return;
      }
    }
    if (event.button !== 0) return;
    const element = area.current!;
    if (event.ctrlKey || event.metaKey) {
      // Ctrl + drag scrolls the view.
      pan.current = { pointerId: event.pointerId, x: event.clientX, y: event.clientY, left: element.scrollLeft, top: element.scrollTop };
      element.setPointerCapture(event.pointerId);
      event.preventDefault();
      return;
    }
    if (!page || !pageElement.current?.contains(event.target as Node)) return;
    const ui = useEditorUi.getState();
    if (isBrushTool(ui.mode)) {
      element.setPointerCapture(event.pointerId);
      beginStroke(event);
    } else if (ui.mode === "block") {
      element.setPointerCapture(event.pointerId);
      useSelection.getState().clearNodes();
      outlineStart.current = clampToPage(pagePoint(event), page);
      setOutline(outlineBox(outlineStart.current, outlineStart.current));
    } else {
      useSelection.getState().clearNodes();
    }
  };

  const onPointerMove = (event: React.PointerEvent) => {
    moveCursor(event);
    if (event.pointerType === "touch" && touches.current.has(event.pointerId)) {
      touches.current.set(event.pointerId, { x: event.clientX, y: event.clientY });
      if (pinch.current && touches.current.size === 2) {
        const [a, b] = [...touches.current.values()];
        const ui = useEditorUi.getState();
        ui.setAutoFit(false);
        ui.setScale((pinch.current.scale * Math.hypot(a.x - b.x, a.y - b.y)) / Math.max(1, pinch.current.distance));
        return;
      }
    }
    const p = pan.current;
    if (p && p.pointerId === event.pointerId) {
      area.current!.scrollLeft = p.left - (event.clientX - p.x);
      area.current!.scrollTop = p.top - (event.clientY - p.y);
      return;
    }
    const s = stroke.current;
    if (s && s.pointerId === event.pointerId && page) {
      const events = event.nativeEvent.getCoalescedEvents?.() ?? [event.nativeEvent];
      for (const each of events.length ? events : [event.nativeEvent]) {
        const point = clampToPage(pagePoint(each), page);
        paint(s.points[s.points.length - 1], point);
        s.points.push(point);
      }
      return;
    }
    if (outlineStart.current && page) setOutline(outlineBox(outlineStart.current, clampToPage(pagePoint(event), page)));
  };

  const onPointerUp = (event: React.PointerEvent) => {
    touches.current.delete(event.pointerId);
    if (touches.current.size < 2) pinch.current = null;
    if (pan.current?.pointerId === event.pointerId) {
      pan.current = null;
      return;
    }
    if (stroke.current?.pointerId === event.pointerId) {
      void endStroke();
      return;
    }
    if (outlineStart.current && page) {
      const box = createdBox(outlineBox(outlineStart.current, clampToPage(pagePoint(event), page)));
      outlineStart.current = null;
      setOutline(null);
      if (box) void createTextBox(page.id, box);
    }
  };

  const onContextMenu = (event: React.MouseEvent, node: SceneNode | null) => {
    event.preventDefault();
    event.stopPropagation();
    const selection = useSelection.getState();
    if (!node) {
      selection.clearNodes();
      setMenuAt(null);
      return;
    }
    if (!selection.nodeIds.has(node.id)) selection.select(node.id, false);
    setMenuAt({ x: event.clientX, y: event.clientY });
  };

  const size = page ? { width: page.width * factor, height: page.height * factor } : null;
  return (
    <div className="canvas-shell">
      <ToolRail />
      <div
        className={`canvas-area tool-${mode}`}
        ref={area}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
        onPointerLeave={() => cursor.current && (cursor.current.style.display = "none")}
      >
        {page && size ? (
          <div className="canvas-stage">
            <div
              className="canvas-page"
              ref={pageElement}
              style={size}
              data-testid="canvas-page"
              onContextMenu={(event) => onContextMenu(event, null)}
            >
              {source && <FadeImage url={source} fade={false} />}
              <canvas ref={segmentCanvas} className="layer mask-layer" hidden={!showSegment} data-layer="segment" />
              {showInpainted && inpainted && <FadeImage url={inpainted} fade className="inpainted" />}
              <canvas ref={brushCanvas} className="layer" hidden={!showBrushLayer} data-layer="brush" />
              <canvas ref={strokeCanvas} className="layer" width={page.width} height={page.height} data-layer="stroke" />
              {showRendered && rendered && <FadeImage url={rendered} fade className="rendered" />}
              {showBoxes && <TextBoxLayer page={page} factor={factor} onContextMenu={onContextMenu} />}
              {outline && (
                <div
                  className="box-outline"
                  style={{ left: outline.x * factor, top: outline.y * factor, width: outline.width * factor, height: outline.height * factor }}
                />
              )}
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
      <BrushPanel />
      {brushTool && (
        <div
          className="brush-cursor"
          ref={cursor}
          style={{ width: brushSize * factor, height: brushSize * factor, display: "none" }}
        />
      )}
      {menuAt && <ContextMenu at={menuAt} onClose={() => setMenuAt(null)} />}
    </div>
  );
}
