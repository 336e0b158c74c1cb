// A text area of a text-block card. Typing is sent as it happens, except
// while an input method composes: the composed text goes when the
// composition ends or the field loses the focus, never half-made. Text typed
// while the previous change is on its way goes in one step once it lands.
// While the field has the focus, scene re-reads leave the typed text alone.
import { useEffect, useRef, useState } from "react";
import { applyOp, queueAutoRender } from "../scene/actions";
import { ops } from "../scene/ops";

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
  const sender = useRef<ReturnType<typeof createTextSender>>(null);
  sender.current ??= createTextSender(async (text) => {
    await applyOp(ops.updateText(pageId, nodeId, { [field]: text }));
    queueAutoRender(pageId);
  });

  useEffect(() => {
    sender.current!.reset(stored);
    if (!focused.current && !composing.current) setValue(stored);
  }, [stored]);

  return (
    <label className="block-field">
      <span className="field-label">{label}</span>
      <textarea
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
