// Which rows of the navigator's virtualised list exist in the page.
import { defaultRangeExtractor, type Range } from "@tanstack/react-virtual";

// The rows in view with the list's overscan, and the focused row with the
// rows on either side of it. The list learns of a scroll only from the
// scroll event, which a busy browser dispatches a frame or more after
// scrollIntoView moved the list; the focus is known at once. So Tab (or
// Shift+Tab) from a thumbnail always finds the next one in the page, and
// the focused thumbnail stays when the list scrolls away from it.
export function navigatorRows(range: Range, focused: number | null): number[] {
  const rows = new Set(defaultRangeExtractor(range));
  if (focused !== null && focused >= 0 && focused < range.count) {
    for (const row of [focused - 1, focused, focused + 1]) if (row >= 0 && row < range.count) rows.add(row);
  }
  return [...rows].sort((a, b) => a - b);
}
