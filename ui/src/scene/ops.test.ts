import { describe, expect, test } from "vitest";
import type { Scene, SceneNode, ScenePage } from "../api/types";
import { applyOp, invertOp, ops, removePagesOp, type Op } from "./ops";

const node = (id: string, text = "hi"): SceneNode => ({
  id,
  transform: { x: 1, y: 2, width: 30, height: 40, rotationDeg: 0 },
  visible: true,
  kind: { text: { text, lockLayoutBox: true } },
});

const page = (id: string, nodes: SceneNode[]): ScenePage => ({
  id,
  name: `${id}.png`,
  width: 100,
  height: 200,
  nodes: Object.fromEntries(nodes.map((n) => [n.id, n])),
});

const scene = (): Scene => ({
  project: { name: "Test" },
  pages: {
    p1: page("p1", [node("a"), node("b"), node("c")]),
    p2: page("p2", []),
    p3: page("p3", [node("d")]),
    p4: page("p4", []),
    p5: page("p5", []),
  },
});

// Keys in order, so a reorder that is undone is checked too.
const shape = (s: Scene) => JSON.stringify(s);

describe("document operation builders", () => {
  test("prev_* members are filled from the scene", () => {
    const s = scene();
    expect(ops.removePage(s, "p3")).toEqual({ removePage: { id: "p3", prev_page: s.pages.p3, prev_index: 2 } });
    expect(ops.removeNode(s, "p1", "b")).toEqual({
      removeNode: { page: "p1", id: "b", prev_node: s.pages.p1.nodes.b, prev_index: 1 },
    });
    expect(ops.reorderPages(s, ["p5", "p4", "p3", "p2", "p1"])).toEqual({
      reorderPages: { order: ["p5", "p4", "p3", "p2", "p1"], prev_order: ["p1", "p2", "p3", "p4", "p5"] },
    });
    expect(ops.reorderNodes(s, "p1", ["c", "a", "b"])).toEqual({
      reorderNodes: { page: "p1", order: ["c", "a", "b"], prev_order: ["a", "b", "c"] },
    });
    expect(() => ops.removePage(s, "nope")).toThrow(/unknown page/);
  });

  test("shorthands patch the node as the history expects", () => {
    const transform = { x: 5, y: 6, width: 7, height: 8, rotationDeg: 0 };
    const rows: Array<[Op, unknown]> = [
      [ops.moveNode("p1", "a", transform), { updateNode: { page: "p1", id: "a", patch: { transform } } }],
      [ops.setNodeVisible("p1", "a", false), { updateNode: { page: "p1", id: "a", patch: { visible: false } } }],
      [ops.updateText("p1", "a", { text: "yo" }), { updateNode: { page: "p1", id: "a", patch: { data: { text: { text: "yo" } } } } }],
      [ops.updateImage("p1", "a", { opacity: 0.5 }), { updateNode: { page: "p1", id: "a", patch: { data: { image: { opacity: 0.5 } } } } }],
      [ops.updateMask("p1", "a", { blob: "h" }), { updateNode: { page: "p1", id: "a", patch: { data: { mask: { blob: "h" } } } } }],
    ];
    for (const [op, expected] of rows) expect(op).toEqual(expected);
  });

  test("an op and its inverse restore the scene", () => {
    const s = scene();
    const cases: Op[] = [
      ops.removePage(s, "p1"),
      ops.removePage(s, "p5"),
      ops.addPage(1, page("new", [node("z")])),
      ops.reorderPages(s, ["p3", "p1", "p2", "p5", "p4"]),
      ops.addNode("p1", 1, node("n")),
      ops.removeNode(s, "p1", "a"),
      ops.removeNode(s, "p1", "c"),
      ops.reorderNodes(s, "p1", ["b", "c", "a"]),
      removePagesOp(s, ["p2", "p4"], "Delete pages")!,
    ];
    for (const op of cases) {
      const after = applyOp(s, op);
      expect(shape(after), JSON.stringify(op).slice(0, 60)).not.toBe(shape(s));
      expect(shape(applyOp(after, invertOp(s, op))), JSON.stringify(op).slice(0, 60)).toBe(shape(s));
    }
  });

  test("deleting pages 2 and 4 removes page 4 first, in one batch", () => {
    const s = scene();
    const op = removePagesOp(s, ["p2", "p4"], "Delete pages");
    expect(op).toEqual({
      batch: {
        label: "Delete pages",
        ops: [
          { removePage: { id: "p4", prev_page: s.pages.p4, prev_index: 3 } },
          { removePage: { id: "p2", prev_page: s.pages.p2, prev_index: 1 } },
        ],
      },
    });
    expect(removePagesOp(s, ["p3"], "Delete pages")).toEqual(ops.removePage(s, "p3"));
    expect(removePagesOp(s, [], "Delete pages")).toBeNull();
  });
});
