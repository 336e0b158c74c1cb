// Builders of document operations. Each fills its prev_* members from the
// scene the interface holds, so the history can invert it.
import type { Scene, SceneNode, ScenePage, Transform } from "../api/types";

export type Op =
  | { updateProjectMeta: { patch: Record<string, unknown> } }
  | { addPage: { at: number; page: ScenePage } }
  | { removePage: { id: string; prev_page: ScenePage; prev_index: number } }
  | { updatePage: { id: string; patch: Record<string, unknown> } }
  | { reorderPages: { order: string[]; prev_order: string[] } }
  | { addNode: { page: string; at: number; node: SceneNode } }
  | { removeNode: { page: string; id: string; prev_node: SceneNode; prev_index: number } }
  | { updateNode: { page: string; id: string; patch: Record<string, unknown> } }
  | { reorderNodes: { page: string; order: string[]; prev_order: string[] } }
  | { batch: { label: string; ops: Op[] } };

export const pageOrder = (scene: Scene): string[] => Object.keys(scene.pages);
export const nodeOrder = (page: ScenePage): string[] => Object.keys(page.nodes);

function pageOf(scene: Scene, id: string): ScenePage {
  const page = scene.pages[id];
  if (!page) throw new Error(`unknown page \`${id}\``);
  return page;
}

function nodeOf(scene: Scene, pageId: string, id: string): SceneNode {
  const node = pageOf(scene, pageId).nodes[id];
  if (!node) throw new Error(`unknown node \`${id}\` on page \`${pageId}\``);
  return node;
}

export const ops = {
  updateProjectMeta: (patch: Record<string, unknown>): Op => ({ updateProjectMeta: { patch } }),
  addPage: (at: number, page: ScenePage): Op => ({ addPage: { at, page } }),
  removePage: (scene: Scene, id: string): Op => ({
    removePage: { id, prev_page: pageOf(scene, id), prev_index: pageOrder(scene).indexOf(id) },
  }),
  updatePage: (id: string, patch: Record<string, unknown>): Op => ({ updatePage: { id, patch } }),
  reorderPages: (scene: Scene, order: string[]): Op => ({ reorderPages: { order, prev_order: pageOrder(scene) } }),
  addNode: (page: string, at: number, node: SceneNode): Op => ({ addNode: { page, at, node } }),
  removeNode: (scene: Scene, page: string, id: string): Op => ({
    removeNode: { page, id, prev_node: nodeOf(scene, page, id), prev_index: nodeOrder(pageOf(scene, page)).indexOf(id) },
  }),
  updateNode: (page: string, id: string, patch: Record<string, unknown>): Op => ({ updateNode: { page, id, patch } }),
  reorderNodes: (scene: Scene, page: string, order: string[]): Op => ({
    reorderNodes: { page, order, prev_order: nodeOrder(pageOf(scene, page)) },
  }),
  batch: (label: string, list: Op[]): Op => ({ batch: { label, ops: list } }),
  moveNode: (page: string, id: string, transform: Transform): Op => ops.updateNode(page, id, { transform }),
  setNodeVisible: (page: string, id: string, visible: boolean): Op => ops.updateNode(page, id, { visible }),
  updateText: (page: string, id: string, text: Record<string, unknown>): Op =>
    ops.updateNode(page, id, { data: { text } }),
  updateImage: (page: string, id: string, image: Record<string, unknown>): Op =>
    ops.updateNode(page, id, { data: { image } }),
  updateMask: (page: string, id: string, mask: Record<string, unknown>): Op =>
    ops.updateNode(page, id, { data: { mask } }),
};

// Removes pages by id: highest index first, one op alone or a batch
// labelled `label`.
export function removePagesOp(scene: Scene, ids: string[], label: string): Op | null {
  const order = pageOrder(scene);
  const sorted = ids.filter((id) => id in scene.pages).sort((a, b) => order.indexOf(b) - order.indexOf(a));
  if (sorted.length === 0) return null;
  const list = sorted.map((id) => ops.removePage(scene, id));
  return list.length === 1 ? list[0] : ops.batch(label, list);
}

// The scene an op leaves, as the server would apply it; the op builders'
// tests use it to check that an op and its inverse restore the scene.
export function applyOp(scene: Scene, op: Op): Scene {
  const next: Scene = structuredClone(scene);
  const reorder = <T,>(record: Record<string, T>, order: string[]) =>
    Object.fromEntries(order.map((id) => [id, record[id]]));
  const insert = <T,>(record: Record<string, T>, at: number, id: string, value: T) => {
    const entries = Object.entries(record);
    entries.splice(at, 0, [id, value]);
    return Object.fromEntries(entries);
  };
  const merge = (target: Record<string, unknown>, patch: Record<string, unknown>) => {
    for (const [key, value] of Object.entries(patch)) {
      const current = target[key];
      if (value && typeof value === "object" && !Array.isArray(value) && current && typeof current === "object") {
        merge(current as Record<string, unknown>, value as Record<string, unknown>);
      } else {
        target[key] = structuredClone(value);
      }
    }
  };
  if ("addPage" in op) next.pages = insert(next.pages, op.addPage.at, op.addPage.page.id, op.addPage.page);
  else if ("removePage" in op) delete next.pages[op.removePage.id];
  else if ("reorderPages" in op) next.pages = reorder(next.pages, op.reorderPages.order);
  else if ("updatePage" in op) merge(next.pages[op.updatePage.id] as never, op.updatePage.patch);
  else if ("addNode" in op) {
    const page = next.pages[op.addNode.page];
    page.nodes = insert(page.nodes, op.addNode.at, op.addNode.node.id, op.addNode.node);
  } else if ("removeNode" in op) delete next.pages[op.removeNode.page].nodes[op.removeNode.id];
  else if ("reorderNodes" in op) {
    const page = next.pages[op.reorderNodes.page];
    page.nodes = reorder(page.nodes, op.reorderNodes.order);
  } else if ("updateNode" in op) {
    const node = next.pages[op.updateNode.page].nodes[op.updateNode.id];
    const patch = { ...op.updateNode.patch };
    if (patch.data) {
      const kindName = Object.keys(node.kind)[0];
      merge(node.kind[kindName], (patch.data as Record<string, Record<string, unknown>>)[kindName] ?? {});
      delete patch.data;
    }
    merge(node as never, patch);
  } else if ("updateProjectMeta" in op) merge(next.project as never, op.updateProjectMeta.patch);
  else if ("batch" in op) return op.batch.ops.reduce(applyOp, scene);
  return next;
}

// The op that undoes `op`, built from the inverse members it carries.
export function invertOp(scene: Scene, op: Op): Op {
  if ("addPage" in op) return ops.removePage(applyOp(scene, op), op.addPage.page.id);
  if ("removePage" in op) return ops.addPage(op.removePage.prev_index, op.removePage.prev_page);
  if ("reorderPages" in op) return { reorderPages: { order: op.reorderPages.prev_order, prev_order: op.reorderPages.order } };
  if ("addNode" in op) return ops.removeNode(applyOp(scene, op), op.addNode.page, op.addNode.node.id);
  if ("removeNode" in op) return ops.addNode(op.removeNode.page, op.removeNode.prev_index, op.removeNode.prev_node);
  if ("reorderNodes" in op)
    return { reorderNodes: { page: op.reorderNodes.page, order: op.reorderNodes.prev_order, prev_order: op.reorderNodes.order } };
  if ("batch" in op) {
    const inverses: Op[] = [];
    let current = scene;
    for (const inner of op.batch.ops) {
      inverses.unshift(invertOp(current, inner));
      current = applyOp(current, inner);
    }
    return ops.batch(op.batch.label, inverses);
  }
  throw new Error("patch operations are inverted by the server's history");
}
