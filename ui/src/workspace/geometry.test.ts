import { describe, expect, test } from "vitest";
import {
  createdBox,
  outlineBox,
  resizeBox,
  settledBox,
  stepBrushSize,
  strokeBounds,
  toPage,
  type Box,
  type Handle,
} from "./geometry";

describe("text boxes", () => {
  test("a drawn outline becomes a box rounded value by value, or nothing under 4 px", () => {
    const rows: Array<[[number, number], [number, number], Box | null]> = [
      [[50.4, 10.6], [80.5, 40.2], { x: 50, y: 11, width: 30, height: 30 }],
      [[80.5, 40.2], [50.4, 10.6], { x: 50, y: 11, width: 30, height: 30 }],
      [[10, 10], [13, 60], null],
      [[10, 10], [60, 13.9], null],
      [[10, 10], [14, 14], { x: 10, y: 10, width: 4, height: 4 }],
    ];
    for (const [[ax, ay], [bx, by], expected] of rows) {
      expect(createdBox(outlineBox({ x: ax, y: ay }, { x: bx, y: by })), `${ax},${ay}`).toEqual(expected);
    }
  });

  test("handles move their edges; the opposite edge holds at the 4 px minimum", () => {
    const box = { x: 100, y: 50, width: 40, height: 30 };
    const rows: Array<[Handle, number, number, Box]> = [
      ["e", 10, 99, { x: 100, y: 50, width: 50, height: 30 }],
      ["w", 100, 0, { x: 136, y: 50, width: 4, height: 30 }],
      ["w", -5, 0, { x: 95, y: 50, width: 45, height: 30 }],
      ["n", 0, 29, { x: 100, y: 76, width: 40, height: 4 }],
      ["s", 0, -100, { x: 100, y: 50, width: 40, height: 4 }],
      ["se", 5, 6, { x: 100, y: 50, width: 45, height: 36 }],
      ["nw", -2, -3, { x: 98, y: 47, width: 42, height: 33 }],
    ];
    for (const [handle, dx, dy, expected] of rows) {
      const moved = resizeBox(box, handle, { x: dx, y: dy });
      expect(moved, handle).toEqual(expected);
      // The right or bottom edge of a shrunk box has not moved.
      if (handle === "w") expect(moved.x + moved.width).toBe(140);
    }
  });

  test("a released box is rounded with sides of at least 4", () => {
    expect(settledBox({ x: 10.5, y: 3.49, width: 3.2, height: 20.5 })).toEqual({ x: 11, y: 3, width: 4, height: 21 });
  });

  test("pointer to page: minus the canvas corner, divided by the zoom", () => {
    expect(toPage({ x: 150, y: 90 }, { x: 50, y: 40 }, 50)).toEqual({ x: 200, y: 100 });
  });
});

describe("brush", () => {
  test("size steps by 4 within 8..128", () => {
    const rows: Array<[number, 1 | -1, number]> = [
      [36, 1, 40],
      [36, -1, 32],
      [8, -1, 8],
      [128, 1, 128],
      [10, -1, 8],
      [126, 1, 128],
    ];
    for (const [size, dir, expected] of rows) expect(stepBrushSize(size, dir), `${size}${dir}`).toBe(expected);
  });

  test("a stroke's region: points ± half the size, clamped, floored and ceiled, at least 1x1", () => {
    const page = { width: 200, height: 100 };
    const rows: Array<[Array<[number, number]>, number, Box]> = [
      [[[0, 0]], 36, { x: 0, y: 0, width: 18, height: 18 }],
      [[[10.2, 20.7], [50.5, 30]], 8, { x: 6, y: 16, width: 49, height: 18 }],
      [[[199, 99]], 36, { x: 181, y: 81, width: 19, height: 19 }],
      [[[200, 100]], 0, { x: 200, y: 100, width: 1, height: 1 }],
    ];
    for (const [points, size, expected] of rows) {
      expect(strokeBounds(points.map(([x, y]) => ({ x, y })), size, page), JSON.stringify(points)).toEqual(expected);
    }
  });
});
