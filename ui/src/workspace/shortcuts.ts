// Undo and redo from the keyboard, also while a text field has the focus.
import { redoOp, undoOp } from "../scene/actions";
import { currentScene } from "../scene/sceneQuery";
import { isMac, usePreferences } from "../state/preferences";

// The stored form of a key press: Ctrl, Alt, Shift, Win/Cmd, then the key.
export function shortcutOf(event: KeyboardEvent, mac = isMac()): string {
  const parts: string[] = [];
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push(mac ? "Opt" : "Alt");
  if (event.shiftKey) parts.push("Shift");
  if (event.metaKey) parts.push(mac ? "Cmd" : "Win");
  const key = event.key === " " ? "Space" : event.key.length === 1 ? event.key.toUpperCase() : event.key;
  parts.push(key);
  return parts.join("+");
}

export function installHistoryKeys() {
  const onKey = (event: KeyboardEvent) => {
    if (!currentScene()) return;
    const pressed = shortcutOf(event);
    const { undo, redo } = usePreferences.getState().shortcuts;
    const mac = isMac();
    if (pressed === undo) {
      event.preventDefault();
      void undoOp();
    } else if (pressed === redo || pressed === (mac ? "Cmd+Y" : "Ctrl+Y")) {
      event.preventDefault();
      void redoOp();
    }
  };
  window.addEventListener("keydown", onKey, true);
  return () => window.removeEventListener("keydown", onKey, true);
}
