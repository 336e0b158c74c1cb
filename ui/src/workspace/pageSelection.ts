// The navigator's page selection and page deletion, as pure functions of
// the page order and the selection.
import type { Scene } from "../api/types";
import { removePagesOp, type Op } from "../scene/ops";

export interface PageSelection {
  pageId: string | null;
  selected: Set<string>;
}

export type ClickKind = "plain" | "toggle" | "range";

// The selection after a click on `id`.
export function clickPage(order: string[], current: PageSelection, id: string, kind: ClickKind): PageSelection {
  if (kind === "toggle" && current.pageId) {
    const selected = new Set(current.selected);
    if (!selected.has(id)) {
      selected.add(id);
      return { pageId: current.pageId, selected };
    }
    // Removing the last selected page keeps it.
    if (selected.size === 1) return current;
    selected.delete(id);
    const pageId = id === current.pageId ? order.find((page) => selected.has(page)) ?? null : current.pageId;
    return { pageId, selected };
  }
  if (kind === "range" && current.pageId) {
    const a = order.indexOf(current.pageId);
    const b = order.indexOf(id);
    if (a >= 0 && b >= 0) {
      const [from, to] = a < b ? [a, b] : [b, a];
      return { pageId: current.pageId, selected: new Set(order.slice(from, to + 1)) };
    }
  }
  return { pageId: id, selected: new Set([id]) };
}

// Deleting pages: never all of them; one removePage alone or one batch,
// highest index first; the page that becomes current when the current one goes.
export function deletePagesPlan(
  scene: Scene,
  ids: string[],
  currentId: string | null,
  label: string,
): { op: Op; nextPageId: string | null | undefined } | null {
  const order = Object.keys(scene.pages);
  const doomed = new Set(ids.filter((id) => id in scene.pages));
  if (doomed.size === 0 || doomed.size >= order.length) return null;
  const op = removePagesOp(scene, [...doomed], label);
  if (!op) return null;
  // undefined: the current page stays as it is.
  let nextPageId: string | null | undefined = undefined;
  if (currentId && doomed.has(currentId)) {
    const remaining = order.filter((id) => !doomed.has(id));
    const first = Math.min(...[...doomed].map((id) => order.indexOf(id)));
    nextPageId = remaining[Math.min(first, remaining.length - 1)] ?? null;
  }
  return { op, nextPageId };
}
