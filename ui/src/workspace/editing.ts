// Text-box edits of the canvas and the panels: each one document operation
// through the action chain, followed by a render of the page where the
// box changed.
import type { Scene, SceneNode } from "../api/types";
import { applyOp, queueAutoRender } from "../scene/actions";
import { ops } from "../scene/ops";
import { currentScene, isTextNode } from "../scene/sceneQuery";
import { useSelection } from "../state/selection";
import type { Box } from "./geometry";

// A new text box on top of the page's nodes; it becomes the only selection.
export function createTextBox(pageId: string, box: Box) {
  const scene = currentScene();
  const page = scene?.pages[pageId];
  if (!page) return Promise.resolve();
  const node: SceneNode = {
    id: crypto.randomUUID(),
    transform: { ...box, rotationDeg: 0 },
    visible: true,
    kind: { text: { lockLayoutBox: true } },
  };
  useSelection.getState().selectMany([node.id]);
  return applyOp(ops.addNode(pageId, Object.keys(page.nodes).length, node));
}

// A moved or resized box, locked to the hand-made layout, then re-rendered.
export async function commitBox(pageId: string, node: SceneNode, box: Box) {
  const rotationDeg = node.transform?.rotationDeg ?? 0;
  await applyOp(
    ops.updateNode(pageId, node.id, {
      transform: { ...box, rotationDeg },
      data: { text: { lockLayoutBox: true } },
    }),
  );
  queueAutoRender(pageId);
}

// Removes nodes one operation after another, as held in `scene`; each
// prev_index is the node's place once the ones before it are gone, so that
// undoing them in reverse puts every node back where it was. Resolves
// whether a text node was among them.
export async function removeNodes(scene: Scene | null, pageId: string, ids: Iterable<string>): Promise<boolean> {
  const page = scene?.pages[pageId];
  if (!scene || !page) return false;
  const order = Object.keys(page.nodes);
  let text = false;
  const sent: Promise<unknown>[] = [];
  for (const id of ids) {
    const node = page.nodes[id];
    if (!node) continue;
    text ||= isTextNode(node);
    const index = order.indexOf(id);
    if (index >= 0) order.splice(index, 1);
    sent.push(applyOp({ removeNode: { page: pageId, id, prev_node: node, prev_index: Math.max(0, index) } }));
  }
  await Promise.allSettled(sent);
  return text;
}

// Deleting the selected blocks: the Delete key and a card's delete button
// queue a render (the key only when a text node went); the context menu
// queues none.
export async function deleteSelectedBlocks(render: "always" | "text" | "never") {
  const { pageId, nodeIds } = useSelection.getState();
  if (!pageId || nodeIds.size === 0) return;
  const ids = [...nodeIds];
  useSelection.getState().clearNodes();
  const text = await removeNodes(currentScene(), pageId, ids);
  if (render === "always" || (render === "text" && text)) queueAutoRender(pageId);
}
