// The shortcut editor: what a key press does while a row records, and the
// rows whose combination another row uses too.
import type { ShortcutId, Shortcuts } from "../state/preferences";
import { MODIFIER_KEYS, shortcutOf } from "../workspace/shortcuts";

export const KEYBIND_ROWS: Array<[ShortcutId, string]> = [
  ["select", "toolRail.select"],
  ["block", "toolRail.block"],
  ["brush", "toolRail.brush"],
  ["eraser", "toolRail.eraser"],
  ["repairBrush", "toolRail.repairBrush"],
  ["increaseBrushSize", "settings.shortcutIncreaseBrushSize"],
  ["decreaseBrushSize", "settings.shortcutDecreaseBrushSize"],
  ["undo", "menu.undo"],
  ["redo", "menu.redo"],
];

const REFUSED = new Set(["Tab", "CapsLock", "Meta", "ContextMenu", "ScrollLock", "NumLock", "Pause", "Insert"]);

export type RecordResult =
  | { kind: "cancel" }
  | { kind: "refused" }
  | { kind: "held"; text: string }
  | { kind: "set"; shortcut: string };

type KeyPress = Pick<KeyboardEvent, "key" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

export function recordKey(event: KeyPress, mac: boolean): RecordResult {
  if (event.key === "Escape") return { kind: "cancel" };
  if (/^F\d+$/.test(event.key) || REFUSED.has(event.key)) return { kind: "refused" };
  if (MODIFIER_KEYS.has(event.key)) {
    const held: string[] = [];
    if (event.ctrlKey) held.push("Ctrl");
    if (event.altKey) held.push(mac ? "Opt" : "Alt");
    if (event.shiftKey) held.push("Shift");
    if (event.metaKey) held.push(mac ? "Cmd" : "Win");
    return { kind: "held", text: held.join("+") };
  }
  return { kind: "set", shortcut: shortcutOf(event as KeyboardEvent, mac) };
}

// For each row whose combination another row also uses: that other row.
export function conflicts(shortcuts: Shortcuts): Partial<Record<ShortcutId, ShortcutId>> {
  const found: Partial<Record<ShortcutId, ShortcutId>> = {};
  for (const [id] of KEYBIND_ROWS) {
    const other = KEYBIND_ROWS.find(([otherId]) => otherId !== id && shortcuts[otherId] === shortcuts[id]);
    if (other) found[id] = other[0];
  }
  return found;
}

export const sameShortcuts = (a: Shortcuts, b: Shortcuts) => KEYBIND_ROWS.every(([id]) => a[id] === b[id]);
