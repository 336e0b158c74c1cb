// Page geometry of the canvas tools: pointer to page coordinates, boxes
// drawn, moved and resized, brush sizes and the bounding box of a stroke.

export interface Point {
  x: number;
  y: number;
}

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

// The smallest side of a text box, in page pixels.
export const MIN_BOX_SIDE = 4;
export const BRUSH_MIN = 8;
export const BRUSH_MAX = 128;
export const BRUSH_STEP = 4;

// A pointer position on screen as a page position: relative to the canvas's
// top-left corner, divided by the zoom.
export function toPage(client: Point, origin: Point, scale: number): Point {
  const factor = scale / 100;
  return { x: (client.x - origin.x) / factor, y: (client.y - origin.y) / factor };
}

export function clampToPage(point: Point, page: Size): Point {
  return { x: Math.min(page.width, Math.max(0, point.x)), y: Math.min(page.height, Math.max(0, point.y)) };
}

// The outline between the press and the pointer, in either direction.
export function outlineBox(a: Point, b: Point): Box {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(b.x - a.x), height: Math.abs(b.y - a.y) };
}

// The box a released outline creates: none when a side is under the
// minimum, else each value rounded on its own.
export function createdBox(outline: Box): Box | null {
  if (outline.width < MIN_BOX_SIDE || outline.height < MIN_BOX_SIDE) return null;
  return {
    x: Math.round(outline.x),
    y: Math.round(outline.y),
    width: Math.round(outline.width),
    height: Math.round(outline.height),
  };
}

export type Handle = "n" | "s" | "e" | "w" | "ne" | "nw" | "se" | "sw";
export const HANDLES: Handle[] = ["nw", "n", "ne", "e", "se", "s", "sw", "w"];

// One axis of a resize: the moving edge stops so that the box keeps the
// minimum side and the opposite edge stays put.
function resizeAxis(start: number, size: number, delta: number, edge: "low" | "high" | null) {
  if (edge === "high") return { start, size: Math.max(MIN_BOX_SIDE, size + delta) };
  if (edge === "low") {
    const end = start + size;
    const moved = Math.min(start + delta, end - MIN_BOX_SIDE);
    return { start: moved, size: end - moved };
  }
  return { start, size };
}

// The box while a handle is dragged by `delta` page pixels (unrounded).
export function resizeBox(box: Box, handle: Handle, delta: Point): Box {
  const horizontal = handle.includes("w") ? "low" : handle.includes("e") ? "high" : null;
  const vertical = handle.includes("n") ? "low" : handle.includes("s") ? "high" : null;
  const x = resizeAxis(box.x, box.width, delta.x, horizontal);
  const y = resizeAxis(box.y, box.height, delta.y, vertical);
  return { x: x.start, y: y.start, width: x.size, height: y.size };
}

// What a released move or resize stores: rounded, sides at least the minimum.
export function settledBox(box: Box): Box {
  return {
    x: Math.round(box.x),
    y: Math.round(box.y),
    width: Math.max(MIN_BOX_SIDE, Math.round(box.width)),
    height: Math.max(MIN_BOX_SIDE, Math.round(box.height)),
  };
}

export function stepBrushSize(size: number, direction: 1 | -1): number {
  return Math.min(BRUSH_MAX, Math.max(BRUSH_MIN, size + direction * BRUSH_STEP));
}

// The region a stroke covers: its points grown by half the brush size,
// clamped to the page, floored at the start and ceiled at the end, at
// least one pixel each way.
export function strokeBounds(points: Point[], size: number, page: Size): Box {
  const half = size / 2;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const p of points) {
    minX = Math.min(minX, p.x - half);
    minY = Math.min(minY, p.y - half);
    maxX = Math.max(maxX, p.x + half);
    maxY = Math.max(maxY, p.y + half);
  }
  const x0 = Math.floor(Math.min(page.width, Math.max(0, minX)));
  const y0 = Math.floor(Math.min(page.height, Math.max(0, minY)));
  const x1 = Math.ceil(Math.min(page.width, Math.max(0, maxX)));
  const y1 = Math.ceil(Math.min(page.height, Math.max(0, maxY)));
  return { x: x0, y: y0, width: Math.max(1, x1 - x0), height: Math.max(1, y1 - y0) };
}

// The scale that fits a page into the viewport, 10..100.
export function clampedFit(view: Size, page: Size): number {
  const fit = Math.min((view.width - 10) / page.width, (view.height - 10) / page.height) * 100;
  return Math.min(100, Math.max(10, Math.round(fit)));
}
