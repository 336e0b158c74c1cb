// Focus goes back to what opened a dialog when it closes (Escape, a close
// button, a click outside). The dialog kit returns it to the element that
// had it when the dialog opened, which for a dialog opened from a menu is a
// menu item already gone: the focus then fell to the page body. Here the
// opener is the last control focused or pressed outside menus and popovers
// (a menu's own trigger, which a press opens without focusing, a button, a
// thumbnail), remembered as the focus and the pointer move.
import { useRef } from "react";

const PASSING = '[role="menu"], [data-radix-popper-content-wrapper]';

let lastOutside: HTMLElement | null = null;

const CONTROL = 'button, a[href], input, textarea, select, [role="menuitem"], [tabindex]';

function remember(event: Event) {
  const target = event.target as HTMLElement | null;
  if (!target || typeof target.closest !== "function" || target.closest(PASSING)) return;
  const control = event.type === "focusin" ? target : target.closest<HTMLElement>(CONTROL);
  if (control && control !== document.body) lastOutside = control;
}

if (typeof document !== "undefined") {
  document.addEventListener("focusin", remember, true);
  document.addEventListener("pointerdown", remember, true);
}

// The element a dialog opening now was opened from.
export function dialogOpener(): HTMLElement | null {
  const active = document.activeElement as HTMLElement | null;
  if (active && active !== document.body && !active.closest(PASSING)) return active;
  return lastOutside;
}

// For a dialog's content: `onOpenAutoFocus`/`onCloseAutoFocus` that give the
// focus back to the opener when the dialog closes, when it is still there.
export function useFocusReturn() {
  const opener = useRef<HTMLElement | null>(null);
  return {
    onOpenAutoFocus: () => {
      opener.current = dialogOpener();
    },
    onCloseAutoFocus: (event: Event) => {
      const target = opener.current;
      opener.current = null;
      if (!target || !target.isConnected) return;
      event.preventDefault();
      target.focus();
    },
  };
}
