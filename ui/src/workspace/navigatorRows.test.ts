import { describe, expect, test } from "vitest";
import { navigatorRows } from "./navigatorRows";

// A list of 100 rows, four in view, two more drawn on either side. The
// range is what the list last learnt of its scroll; the focus may be ahead.
const range = (startIndex: number, endIndex: number) => ({ startIndex, endIndex, overscan: 2, count: 100 });

describe("the navigator's drawn rows", () => {
  test.each([
    ["nothing focused: the rows in view and the overscan", range(0, 3), null, [0, 1, 2, 3, 4, 5]],
    ["the focus inside the window adds nothing", range(0, 3), 2, [0, 1, 2, 3, 4, 5]],
    // Tab reached the last row drawn before the list saw its scroll: the next one is there.
    ["the focus on the window's last row", range(0, 3), 5, [0, 1, 2, 3, 4, 5, 6]],
    // Tab again, the scroll event still not handled.
    ["the focus one past the window", range(0, 3), 6, [0, 1, 2, 3, 4, 5, 6, 7]],
    // Shift+Tab from the first row drawn.
    ["the focus on the window's first row", range(10, 13), 8, [7, 8, 9, 10, 11, 12, 13, 14, 15]],
    // Scrolled far away: the focused thumbnail and its neighbours stay, in page order.
    ["the focus far above the window", range(50, 53), 3, [2, 3, 4, 48, 49, 50, 51, 52, 53, 54, 55]],
    ["the first row focused has no row before it", range(0, 3), 0, [0, 1, 2, 3, 4, 5]],
    ["the last row focused has no row after it", range(96, 99), 99, [94, 95, 96, 97, 98, 99]],
    // Pages deleted since the focus: a row that no longer exists is not drawn.
    ["a focused row past the end", range(0, 3), 120, [0, 1, 2, 3, 4, 5]],
  ])("%s", (_name, window, focused, rows) => {
    expect(navigatorRows(window, focused)).toEqual(rows);
  });
});
