// The text boxes of the current page as DOM boxes over the canvas: select,
// move and resize them; each shows its number among the page's text blocks.
import { memo, useRef, useState } from "react";
import type { SceneNode, ScenePage } from "../api/types";
import { useBlobImageUrl } from "../scene/blobImage";
import { textNodes } from "../scene/sceneQuery";
import { useEditorUi } from "../state/editorUi";
import { useSelection } from "../state/selection";
import { commitBox } from "./editing";
import { HANDLES, resizeBox, settledBox, type Box, type Handle } from "./geometry";

// A box being dragged: shown where the pointer has it until the scene that
// holds the change is read back.
interface Draft {
  id: string;
  box: Box;
}

const additive = (event: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }) =>
  event.shiftKey || event.ctrlKey || event.metaKey;

function Sprite({ node, factor }: { node: SceneNode; factor: number }) {
  const text = node.kind.text as { sprite?: string | null; spriteTransform?: Box | null };
  const url = useBlobImageUrl(text.sprite ?? undefined);
  if (!url) return null;
  const at = text.spriteTransform ?? node.transform ?? { x: 0, y: 0 };
  return (
    <img
      className="text-sprite"
      src={url}
      alt=""
      draggable={false}
      style={{ left: at.x * factor, top: at.y * factor, transform: `scale(${factor})` }}
    />
  );
}

const TextBox = memo(function TextBox({
  node,
  box,
  index,
  factor,
  selected,
  interactive,
  onGrab,
  onContextMenu,
}: {
  node: SceneNode;
  box: Box;
  index: number;
  factor: number;
  selected: boolean;
  interactive: boolean;
  onGrab: (event: React.PointerEvent, node: SceneNode, handle: Handle | null) => void;
  onContextMenu: (event: React.MouseEvent, node: SceneNode) => void;
}) {
  return (
    <div
      className={`text-box${selected ? " selected" : ""}`}
      data-node={node.id}
      style={{
        left: box.x * factor,
        top: box.y * factor,
        width: box.width * factor,
        height: box.height * factor,
        pointerEvents: interactive ? "auto" : "none",
      }}
      onPointerDown={(event) => onGrab(event, node, null)}
      onContextMenu={(event) => onContextMenu(event, node)}
    >
      <span className="text-box-index">{index + 1}</span>
      {selected &&
        interactive &&
        HANDLES.map((handle) => (
          <span
            key={handle}
            className={`box-handle ${handle}`}
            onPointerDown={(event) => {
              event.stopPropagation();
              onGrab(event, node, handle);
            }}
          />
        ))}
    </div>
  );
});

export function TextBoxLayer({
  page,
  factor,
  onContextMenu,
}: {
  page: ScenePage;
  factor: number;
  onContextMenu: (event: React.MouseEvent, node: SceneNode | null) => void;
}) {
  const mode = useEditorUi((s) => s.mode);
  const showRendered = useEditorUi((s) => s.showRenderedImage);
  const renderedShown = showRendered && hasRendered(page);
  const selection = useSelection((s) => s.nodeIds);
  const [draft, setDraft] = useState<Draft | null>(null);
  const drag = useRef<{
    id: string;
    start: { x: number; y: number };
    from: Box;
    handle: Handle | null;
    box: Box | null;
  } | null>(null);
  const interactive = mode === "select" || mode === "block";
  const blocks = textNodes(page);

  const onGrab = (event: React.PointerEvent, node: SceneNode, handle: Handle | null) => {
    if (!interactive || event.button !== 0 || event.ctrlKey) return;
    event.stopPropagation();
    const state = useSelection.getState();
    const isSelected = state.nodeIds.has(node.id);
    if (!isSelected) state.select(node.id, additive(event));
    else if (additive(event) && !handle) {
      // A modified click on a selected box takes it out of the selection.
      state.select(node.id, true);
      return;
    }
    (event.currentTarget as Element).setPointerCapture(event.pointerId);
    const from = node.transform ?? { x: 0, y: 0, width: 0, height: 0 };
    drag.current = { id: node.id, start: { x: event.clientX, y: event.clientY }, from, handle, box: null };
  };

  const onMove = (event: React.PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const delta = { x: (event.clientX - d.start.x) / factor, y: (event.clientY - d.start.y) / factor };
    if (!d.box && Math.abs(delta.x * factor) < 2 && Math.abs(delta.y * factor) < 2) return;
    d.box = d.handle
      ? resizeBox(d.from, d.handle, delta)
      : { ...d.from, x: d.from.x + delta.x, y: d.from.y + delta.y };
    setDraft({ id: d.id, box: d.box });
  };

  const onUp = () => {
    const d = drag.current;
    drag.current = null;
    const node = d && page.nodes[d.id];
    if (!d?.box || !node) return setDraft(null);
    // A move keeps the size as it was; a resize keeps at least the minimum.
    const settled = d.handle ? settledBox(d.box) : { ...settledBox(d.box), width: d.from.width, height: d.from.height };
    const shown = { id: d.id, box: settled };
    setDraft(shown);
    void commitBox(page.id, node, settled).finally(() => setDraft((now) => (now === shown ? null : now)));
  };

  // Selected boxes are drawn last, above the others.
  const ordered = blocks.map((block, index) => ({ ...block, index }));
  ordered.sort((a, b) => Number(selection.has(a.node.id)) - Number(selection.has(b.node.id)));
  return (
    <div className="text-box-layer" onPointerMove={onMove} onPointerUp={onUp} onPointerCancel={onUp}>
      {!renderedShown && blocks.map(({ node }) => <Sprite key={`sprite-${node.id}`} node={node} factor={factor} />)}
      {ordered.map(({ node, box, index }) => (
        <TextBox
          key={node.id}
          node={node}
          box={draft?.id === node.id ? draft.box : box}
          index={index}
          factor={factor}
          selected={selection.has(node.id)}
          interactive={interactive}
          onGrab={onGrab}
          onContextMenu={onContextMenu}
        />
      ))}
    </div>
  );
}

export function hasRendered(page: ScenePage): boolean {
  return Object.values(page.nodes).some((node) => (node.kind.image as { role?: string } | undefined)?.role === "rendered");
}
