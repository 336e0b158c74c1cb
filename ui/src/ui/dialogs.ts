// Which app-level dialogs are open.
import { create } from "zustand";

export type SettingsTab = "appearance" | "engines" | "providers" | "ai" | "keybinds" | "runtime" | "about";

export const useSettingsDialog = create<{ open: boolean; tab: SettingsTab }>()(() => ({
  open: false,
  tab: "appearance",
}));

export const openSettings = (tab: SettingsTab) => useSettingsDialog.setState({ open: true, tab });
