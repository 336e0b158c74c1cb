// A text area of a text-block card. Typing is sent as it happens, except
// while an input method composes: the composed text goes when the
// composition ends or the field loses the focus, never half-made. Text typed
// while the previous change is on its way goes in one step once it lands.
// While the field has the focus, scene re-reads leave the typed text alone,
// except after an undo or redo: the field then shows what is stored at once
// (the caret at its end), so the next keystroke builds on the undone text.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { applyOp, queueAutoRender, useHistoryMoves } from "../scene/actions";
import { ops } from "../scene/ops";
import { queryClient, SCENE_KEY } from "../api/queryClient";
import { useScene, type SceneState } from "../scene/sceneQuery";

export type BlockField = "text" | "translation";

// The sending side, apart from React so that it can be tested on its own.
export function createTextSender(send: (text: string) => Promise<unknown>) {
  let inFlight = false;
  let queued: string | null = null;
  let last: string | null = null;
  const flush = (text: string) => {
    if (text === last) return;
    if (inFlight) {
      queued = text;
      return;
    }
    inFlight = true;
    last = text;
    void send(text)
      .catch(() => undefined)
      .finally(() => {
        inFlight = false;
        const next = queued;
        queued = null;
        if (next !== null) flush(next);
      });
  };
  return { flush, busy: () => inFlight || queued !== null, reset: (stored: string) => (last = stored) };
}

export function BlockText({
  pageId,
  nodeId,
  field,
  stored,
  label,
  placeholder,
}: {
  pageId: string;
  nodeId: string;
  field: BlockField;
  stored: string;
  label: string;
  placeholder: string;
}) {
  const [value, setValue] = useState(stored);
  const focused = useRef(false);
  const composing = useRef(false);
  const area = useRef<HTMLTextAreaElement>(null);
  // The latest undo or redo, and the one this field has taken over (none
  // that came before it was shown).
  const moveEpoch = useHistoryMoves((s) => s.epoch);
  const sceneEpoch = useScene().data?.epoch ?? 0;
  const takenMove = useRef(moveEpoch);
  const caretToEnd = useRef(false);
  const sender = useRef<ReturnType<typeof createTextSender>>(null);
  sender.current ??= createTextSender(async (text) => {
    await applyOp(ops.updateText(pageId, nodeId, { [field]: text }));
    queueAutoRender(pageId);
  });

  useEffect(() => {
    sender.current!.reset(stored);
    // The text as the scene that holds the move has it, read from the cache
    // with that scene's epoch (the prop may still come from an older one).
    const held = queryClient.getQueryData(SCENE_KEY) as SceneState | undefined;
    const moved = moveEpoch !== null && takenMove.current !== moveEpoch && (held?.epoch ?? 0) >= moveEpoch;
    if (moved) takenMove.current = moveEpoch;
    if (moved && focused.current && !composing.current) {
      const text = (held?.scene?.pages[pageId]?.nodes[nodeId]?.kind.text as Record<string, unknown> | undefined)?.[field];
      const now = typeof text === "string" ? text : "";
      sender.current!.reset(now);
      caretToEnd.current = value !== now;
      setValue(now);
    } else if (!focused.current && !composing.current) {
      setValue(stored);
    }
  }, [stored, moveEpoch, sceneEpoch]);

  useLayoutEffect(() => {
    if (!caretToEnd.current || !area.current) return;
    caretToEnd.current = false;
    area.current.setSelectionRange(value.length, value.length);
  }, [value]);

  return (
    <label className="block-field">
      <span className="field-label">{label}</span>
      <textarea
        ref={area}
        className="textarea"
        rows={3}
        value={value}
        placeholder={placeholder}
        aria-label={label}
        onFocus={() => (focused.current = true)}
        onBlur={(event) => {
          focused.current = false;
          const text = event.currentTarget.value;
          if (composing.current) {
            composing.current = false;
            sender.current!.flush(text);
          } else if (!sender.current!.busy()) {
            setValue(stored);
          }
        }}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={(event) => {
          composing.current = false;
          sender.current!.flush(event.currentTarget.value);
        }}
        onChange={(event) => {
          setValue(event.target.value);
          if (composing.current || (event.nativeEvent as InputEvent).isComposing) return;
          sender.current!.flush(event.target.value);
        }}
      />
    </label>
  );
}
