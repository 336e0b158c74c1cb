// The workspace's keys, listening on the whole window: undo and redo (also
// inside text fields), select all, the tool keys, brush size and Delete.
import { redoOp, undoOp } from "../scene/actions";
import { currentScene, textNodes } from "../scene/sceneQuery";
import { useEditorUi, type Mode } from "../state/editorUi";
import { isMac, usePreferences, type Shortcuts } from "../state/preferences";
import { useSelection } from "../state/selection";
import { deleteSelectedBlocks } from "./editing";
import { stepBrushSize } from "./geometry";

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

export const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "OS"]);

const TOOL_KEYS: Array<[keyof Shortcuts, Mode]> = [
  ["select", "select"],
  ["block", "block"],
  ["brush", "brush"],
  ["eraser", "eraser"],
  ["repairBrush", "repairBrush"],
];

function inTextField(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  if (!element || !element.tagName) return false;
  return element.tagName === "INPUT" || element.tagName === "TEXTAREA" || element.tagName === "SELECT" || element.isContentEditable;
}

// What a key press does in the workspace; "none" leaves it to the page.
export type KeyAction =
  | { kind: "undo" }
  | { kind: "redo" }
  | { kind: "selectAll" }
  | { kind: "tool"; mode: Mode }
  | { kind: "brushSize"; direction: 1 | -1 }
  | { kind: "delete" }
  | { kind: "none" };

export function keyAction(
  event: Pick<KeyboardEvent, "key" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">,
  shortcuts: Shortcuts,
  context: { inText: boolean; mode: Mode; mac: boolean },
): KeyAction {
  const pressed = shortcutOf(event as KeyboardEvent, context.mac);
  if (pressed === shortcuts.undo) return { kind: "undo" };
  if (pressed === shortcuts.redo || pressed === (context.mac ? "Cmd+Y" : "Ctrl+Y")) return { kind: "redo" };
  if (context.inText || MODIFIER_KEYS.has(event.key)) return { kind: "none" };
  if (pressed === (context.mac ? "Cmd+A" : "Ctrl+A")) return { kind: "selectAll" };
  for (const [id, mode] of TOOL_KEYS) if (pressed === shortcuts[id]) return { kind: "tool", mode };
  if (pressed === shortcuts.increaseBrushSize) return { kind: "brushSize", direction: 1 };
  if (pressed === shortcuts.decreaseBrushSize) return { kind: "brushSize", direction: -1 };
  if ((event.key === "Delete" || pressed === "Delete") && (context.mode === "select" || context.mode === "block"))
    return { kind: "delete" };
  return { kind: "none" };
}

export function installWorkspaceKeys() {
  const onKey = (event: KeyboardEvent) => {
    const scene = currentScene();
    if (!scene || event.defaultPrevented) return;
    const ui = useEditorUi.getState();
    const action = keyAction(event, usePreferences.getState().shortcuts, {
      inText: inTextField(event.target),
      mode: ui.mode,
      mac: isMac(),
    });
    if (action.kind === "none") return;
    // An open dialog keeps its keys, except the history's.
    if (action.kind !== "undo" && action.kind !== "redo" && document.querySelector('[role="dialog"], [role="alertdialog"]'))
      return;
    // The navigator's list keeps Delete for its pages; the shortcut recorder every key.
    const owner = (event.target as HTMLElement | null)?.closest?.("[data-own-keys]")?.getAttribute("data-own-keys");
    if (owner === "all" || (owner === "list" && action.kind === "delete")) return;
    event.preventDefault();
    switch (action.kind) {
      case "undo":
        return void undoOp();
      case "redo":
        return void redoOp();
      case "selectAll": {
        const pageId = useSelection.getState().pageId;
        if (pageId) useSelection.getState().selectMany(textNodes(scene.pages[pageId]).map(({ node }) => node.id));
        return;
      }
      case "tool":
        return ui.setMode(action.mode);
      case "brushSize": {
        const preferences = usePreferences.getState();
        const size = stepBrushSize(preferences.brushConfig.size, action.direction);
        return preferences.setPreferences({ brushConfig: { ...preferences.brushConfig, size } });
      }
      case "delete":
        return void deleteSelectedBlocks("text");
    }
  };
  window.addEventListener("keydown", onKey, true);
  return () => window.removeEventListener("keydown", onKey, true);
}
