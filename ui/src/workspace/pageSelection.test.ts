import { describe, expect, test } from "vitest";
import type { Scene, ScenePage } from "../api/types";
import { clickPage, deletePagesPlan, type ClickKind } from "./pageSelection";

const order = ["p1", "p2", "p3", "p4", "p5"];
const scene: Scene = {
  project: { name: "t" },
  pages: Object.fromEntries(order.map((id) => [id, { id, width: 10, height: 10, nodes: {} } as ScenePage])),
};

describe("navigator selection", () => {
  test("clicks: plain, Ctrl toggles, Shift takes the range from the current page", () => {
    const rows: Array<[string | null, string[], string, ClickKind, string | null, string[]]> = [
      ["p1", ["p1"], "p3", "plain", "p3", ["p3"]],
      ["p1", ["p1"], "p3", "toggle", "p1", ["p1", "p3"]],
      ["p1", ["p1", "p3"], "p1", "toggle", "p3", ["p3"]],
      ["p3", ["p3"], "p3", "toggle", "p3", ["p3"]],
      ["p4", ["p4"], "p2", "range", "p4", ["p2", "p3", "p4"]],
      [null, [], "p2", "range", "p2", ["p2"]],
      [null, [], "p2", "toggle", "p2", ["p2"]],
    ];
    for (const [pageId, selected, id, kind, nextPage, nextSelected] of rows) {
      const next = clickPage(order, { pageId, selected: new Set(selected) }, id, kind);
      expect([next.pageId, [...next.selected].sort()], `${kind} ${id}`).toEqual([nextPage, nextSelected]);
    }
  });

  test("deleting pages 2 and 4 of five: one batch, page 4 first; the next page becomes current", () => {
    const plan = deletePagesPlan(scene, ["p2", "p4"], "p2", "Delete pages")!;
    expect(plan.op).toMatchObject({
      batch: { label: "Delete pages", ops: [{ removePage: { id: "p4", prev_index: 3 } }, { removePage: { id: "p2", prev_index: 1 } }] },
    });
    expect(plan.nextPageId).toBe("p3");
    expect(deletePagesPlan(scene, ["p4", "p5"], "p5", "x")!.nextPageId).toBe("p3");
    expect(deletePagesPlan(scene, ["p2"], "p1", "x")).toEqual({ op: { removePage: expect.objectContaining({ id: "p2" }) }, nextPageId: undefined });
  });

  test("never every page", () => {
    expect(deletePagesPlan(scene, order, "p1", "x")).toBeNull();
    const one: Scene = { ...scene, pages: { p1: scene.pages.p1 } };
    expect(deletePagesPlan(one, ["p1"], "p1", "x")).toBeNull();
  });
});
