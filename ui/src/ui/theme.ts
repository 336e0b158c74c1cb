// The colour theme: "light", "dark" or "system", kept under "theme" and
// applied as a class on the root element.
import { create } from "zustand";

export type Theme = "light" | "dark" | "system";
export const THEME_KEY = "theme";

const systemDark = () =>
  typeof window !== "undefined" && window.matchMedia?.("(prefers-color-scheme: dark)").matches === true;

function storedTheme(): Theme {
  try {
    const value = localStorage.getItem(THEME_KEY);
    return value === "light" || value === "dark" ? value : "system";
  } catch {
    return "system";
  }
}

export function applyTheme(theme: Theme) {
  const dark = theme === "dark" || (theme === "system" && systemDark());
  const root = document.documentElement;
  root.classList.toggle("dark", dark);
  root.classList.toggle("light", !dark);
  root.style.colorScheme = dark ? "dark" : "light";
  root.style.background = "";
}

export const useTheme = create<{ theme: Theme; setTheme: (theme: Theme) => void }>()((set) => ({
  theme: typeof window === "undefined" ? "system" : storedTheme(),
  setTheme: (theme) => {
    try {
      localStorage.setItem(THEME_KEY, theme);
    } catch {
      // storage may be unavailable; the theme still applies for this page
    }
    applyTheme(theme);
    set({ theme });
  },
}));

// Follows the system's preference while the theme is "system".
export function watchSystemTheme() {
  const query = window.matchMedia?.("(prefers-color-scheme: dark)");
  const onChange = () => {
    if (useTheme.getState().theme === "system") applyTheme("system");
  };
  query?.addEventListener("change", onChange);
  return () => query?.removeEventListener("change", onChange);
}
