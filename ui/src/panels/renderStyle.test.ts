import { describe, expect, test } from "vitest";
import type { SceneNode } from "../api/types";
import {
  clampStrokeWidth,
  editedStyle,
  shownAlign,
  shownColor,
  shownFont,
  defaultFaceText,
  STYLE_LABELS,
  stepSize,
  styleOp,
  typedSize,
} from "./renderStyle";

const block = (id: string, text: Record<string, unknown> = {}): SceneNode => ({
  id,
  transform: { x: 0, y: 0, width: 10, height: 10 },
  kind: { text },
});

describe("render style edits", () => {
  test("align right with nothing selected: every block of the page in one bulk batch", () => {
    const blocks = [block("a"), block("b", { style: { fontFamilies: ["X"], color: [1, 2, 3, 255], fontSize: 20 } })];
    const op = styleOp("p", blocks, () => ({ textAlign: "right" }), STYLE_LABELS.bulk);
    expect(op).toEqual({
      batch: {
        label: "Bulk style update",
        ops: [
          {
            updateNode: {
              page: "p",
              id: "a",
              patch: { data: { text: { style: { fontFamilies: [], fontSize: null, color: [0, 0, 0, 255], effect: null, stroke: null, textAlign: "right" } } } },
            },
          },
          {
            updateNode: {
              page: "p",
              id: "b",
              patch: { data: { text: { style: { fontFamilies: ["X"], fontSize: 20, color: [1, 2, 3, 255], effect: null, stroke: null, textAlign: "right" } } } },
            },
          },
        ],
      },
    });
    expect(styleOp("p", [blocks[0]], () => ({ textAlign: "left" }), STYLE_LABELS.bulk)).toHaveProperty("updateNode");
  });

  test("raising the size of blocks 2 and 5 keeps each block's own members", () => {
    const two = block("b2", { style: { fontFamilies: ["A"], fontSize: 20, color: [9, 9, 9, 255], textAlign: "left" } });
    const five = block("b5", { fontPrediction: { textColor: [200, 10, 10] } });
    const op = styleOp("p", [two, five], (node) => ({ fontSize: stepSize(editedStyle(node, {}).fontSize, 1) }), STYLE_LABELS.multi);
    const list = (op as unknown as { batch: { label: string; ops: Array<{ updateNode: { patch: { data: { text: { style: unknown } } } } }> } }).batch;
    expect(list.label).toBe("Multi-block style update");
    expect(list.ops.map((o) => o.updateNode.patch.data.text.style)).toEqual([
      { fontFamilies: ["A"], fontSize: 21, color: [9, 9, 9, 255], effect: null, stroke: null, textAlign: "left" },
      { fontFamilies: [], fontSize: 17, color: [200, 10, 10, 255], effect: null, stroke: null, textAlign: null },
    ]);
  });

  test("size steps, typed sizes and stroke widths", () => {
    const sizes: Array<[number | null, 1 | -1, number]> = [
      [null, -1, 15],
      [null, 1, 17],
      [6, -1, 6],
      [300, 1, 300],
      [12.6, -1, 12],
    ];
    for (const [size, dir, expected] of sizes) expect(stepSize(size, dir), `${size} ${dir}`).toBe(expected);
    expect([typedSize("0"), typedSize("abc"), typedSize("1"), typedSize("450"), typedSize("24.5")]).toEqual([null, null, 1, 300, 24.5]);
    const widths: Array<[number, number]> = [
      [0.1, 0.2],
      [1.6 + 0.1, 1.7],
      [24.05, 24],
      [30, 24],
      [0.25, 0.3],
      [-1, 0.2],
    ];
    for (const [width, expected] of widths) expect(clampStrokeWidth(width), String(width)).toBe(expected);
  });

  test("what the panel shows for members a style lacks", () => {
    const plain = block("a", { translation: "Hi" });
    const predicted = block("b", { fontPrediction: { textColor: [10, 20, 30] } });
    const first = block("f", { style: { textAlign: "right", fontFamilies: ["First"], color: [0, 0, 0, 255] } });
    expect(shownColor(plain)).toEqual([0, 0, 0, 255]);
    expect(shownColor(predicted)).toEqual([10, 20, 30, 255]);
    expect(shownAlign(plain, undefined)).toBe("center");
    expect(shownAlign(predicted, undefined)).toBe("left");
    expect(shownAlign(plain, first)).toBe("right");
    // The renderer sets a block without a family in the default font, else
    // in its own default face: another block's family is no answer.
    expect(shownFont(plain, null, "Comic Neue")).toBe("Comic Neue");
    expect(shownFont(plain, "Default", "Comic Neue")).toBe("Default");
    expect(shownFont(first, "Default", "Comic Neue")).toBe("First");
    expect(shownFont(undefined, null, undefined)).toBeUndefined();
    expect(defaultFaceText(block("t", { translation: "  abcab 日日 " }))).toBe("abc 日");
  });
});
