// How a stored shortcut is shown in a menu.

const MAC_SYMBOLS: Record<string, string> = { Ctrl: "⌃", Alt: "⌥", Opt: "⌥", Shift: "⇧", Cmd: "⌘", Win: "⌘" };
const MAC_ORDER = ["⌃", "⌥", "⇧", "⌘"];

// "Ctrl+Shift+Z" as stored; on macOS the modifiers become ⌃ ⌥ ⇧ ⌘, in that order, then the key.
export function shortcutText(stored: string, mac: boolean): string {
  if (!mac) return stored;
  const parts = stored.split("+");
  const key = parts.length > 1 && parts[parts.length - 1] === "" ? "+" : parts.pop()!;
  const symbols = parts.filter(Boolean).map((part) => MAC_SYMBOLS[part] ?? part);
  symbols.sort((a, b) => MAC_ORDER.indexOf(a) - MAC_ORDER.indexOf(b));
  return symbols.join("") + key;
}
