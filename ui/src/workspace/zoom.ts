// The canvas zoom commands: fit the page to the viewport, or show it at 100 %.
import { clampScale, useEditorUi } from "../state/editorUi";

let viewport: { width: number; height: number } = { width: 0, height: 0 };
let pageSize: { width: number; height: number } | null = null;

export function setViewport(width: number, height: number) {
  viewport = { width, height };
}

export function setPageSize(size: { width: number; height: number } | null) {
  pageSize = size;
}

export function fitScale(view: { width: number; height: number }, page: { width: number; height: number }): number {
  return clampScale(Math.min((view.width - 10) / page.width, (view.height - 10) / page.height) * 100);
}

export function fitWindow() {
  const ui = useEditorUi.getState();
  ui.setAutoFit(true);
  if (pageSize && viewport.width > 0) ui.setScale(fitScale(viewport, pageSize));
}

export function originalSize() {
  const ui = useEditorUi.getState();
  ui.setAutoFit(false);
  ui.setScale(100);
}
