// The render style of text blocks: what the Render tab shows for a block
// whose style lacks a member, and the document operations its edits send.
import type { SceneNode } from "../api/types";
import { ops, type Op } from "../scene/ops";

export type Rgba = [number, number, number, number];
export type TextAlign = "left" | "center" | "right";

export interface TextEffect {
  italic: boolean;
  bold: boolean;
}

export interface TextStroke {
  enabled: boolean;
  color: Rgba;
  widthPx: number | null;
}

export interface TextStyle {
  fontFamilies: string[];
  fontSize: number | null;
  color: Rgba;
  effect: TextEffect | null;
  stroke: TextStroke | null;
  textAlign: TextAlign | null;
}

export interface TextData {
  text?: string | null;
  translation?: string | null;
  style?: Partial<TextStyle> | null;
  fontPrediction?: { textColor?: number[] } | null;
}

export const textOf = (node: SceneNode | undefined): TextData => (node?.kind.text ?? {}) as TextData;

export const BLACK: Rgba = [0, 0, 0, 255];
export const DEFAULT_STROKE: TextStroke = { enabled: true, color: [255, 255, 255, 255], widthPx: 1.6 };
export const SIZE_MIN = 6;
export const SIZE_MAX = 300;
export const SIZE_FALLBACK = 16;
export const STROKE_MIN = 0.2;
export const STROKE_MAX = 24;

export function shownColor(node: SceneNode | undefined): Rgba {
  const data = textOf(node);
  if (data.style?.color) return data.style.color as Rgba;
  const predicted = data.fontPrediction?.textColor;
  if (predicted && predicted.length >= 3) return [predicted[0], predicted[1], predicted[2], 255];
  return BLACK;
}

export const shownStroke = (node: SceneNode | undefined): TextStroke => textOf(node).style?.stroke ?? DEFAULT_STROKE;
export const shownEffect = (node: SceneNode | undefined): TextEffect =>
  textOf(node).style?.effect ?? { italic: false, bold: false };

export function shownAlign(node: SceneNode | undefined, first: SceneNode | undefined): TextAlign {
  const own = textOf(node).style?.textAlign;
  if (own) return own;
  const firstAlign = textOf(first).style?.textAlign;
  if (firstAlign) return firstAlign;
  return textOf(node).translation ? "center" : "left";
}

// The font the renderer sets the block in: its own first family, else the
// default font that renders are started with, else the family the renderer
// picks for its text (`rendererDefault`, none while unknown: the box then
// shows its placeholder rather than a guess).
export function shownFont(
  node: SceneNode | undefined,
  defaultFont: string | null,
  rendererDefault: string | undefined,
): string | undefined {
  return textOf(node).style?.fontFamilies?.[0] ?? defaultFont ?? rendererDefault;
}

// What the renderer's choice of a default face depends on: the scripts of
// the block's translation. Its distinct characters keep every script and
// bound the request's length.
export function defaultFaceText(node: SceneNode | undefined): string {
  const translation = (textOf(node).translation ?? "").trim();
  return [...new Set(translation)].slice(0, 256).join("");
}

// The block's style with `edit` applied, written whole.
export function editedStyle(node: SceneNode, edit: Partial<TextStyle>): TextStyle {
  const current = textOf(node).style ?? {};
  return {
    fontFamilies: current.fontFamilies ?? [],
    fontSize: current.fontSize ?? null,
    color: (current.color as Rgba | undefined) ?? shownColor(node),
    effect: current.effect ?? null,
    stroke: current.stroke ?? null,
    textAlign: current.textAlign ?? null,
    ...edit,
  };
}

export const STYLE_LABELS = {
  multi: "Multi-block style update",
  bulk: "Bulk style update",
  explicitColor: "Explicit font color update",
} as const;

// One updateNode per block: a single op, or one batch labelled `label`.
export function styleOp(
  pageId: string,
  nodes: SceneNode[],
  edit: (node: SceneNode) => Partial<TextStyle>,
  label: string,
): Op | null {
  const list = nodes.map((node) =>
    ops.updateNode(pageId, node.id, { data: { text: { style: editedStyle(node, edit(node)) } } }),
  );
  if (list.length === 0) return null;
  return list.length === 1 ? list[0] : ops.batch(label, list);
}

export function stepSize(size: number | null | undefined, direction: 1 | -1): number {
  const base = Math.round(size ?? SIZE_FALLBACK);
  return direction < 0 ? Math.max(SIZE_MIN, base - 1) : Math.min(SIZE_MAX, base + 1);
}

// A typed size: taken when it is 1 or more, at most 300.
export function typedSize(text: string): number | null {
  const value = Number(text);
  if (!Number.isFinite(value) || value < 1) return null;
  return Math.min(SIZE_MAX, value);
}

export function clampStrokeWidth(width: number): number {
  const rounded = Math.round(width * 10) / 10;
  return Math.min(STROKE_MAX, Math.max(STROKE_MIN, rounded));
}

export const rgbaToHex = (color: Rgba) =>
  `#${color
    .slice(0, 3)
    .map((c) => c.toString(16).padStart(2, "0"))
    .join("")}`;

export function hexToRgba(hex: string, alpha = 255): Rgba | null {
  const match = /^#?([0-9a-f]{6})$/i.exec(hex.trim());
  if (!match) return null;
  const value = parseInt(match[1], 16);
  return [(value >> 16) & 255, (value >> 8) & 255, value & 255, alpha];
}
