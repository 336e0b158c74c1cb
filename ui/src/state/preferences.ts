// Preferences kept in browser local storage under "velumi-config".
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";

export const PREFERENCES_KEY = "velumi-config";
export const PREFERENCES_VERSION = 7;

export const DEFAULT_CODEX_IMAGE_PROMPT =
  "Translate all visible text to natural English, remove the original lettering, and redraw the page as a clean manga image while preserving the artwork, panel layout, speech bubbles, tone, and composition.";
export const DEFAULT_CODEX_IMAGE_MODEL = "gpt-5.5";

export type ShortcutId =
  | "select"
  | "block"
  | "brush"
  | "eraser"
  | "repairBrush"
  | "increaseBrushSize"
  | "decreaseBrushSize"
  | "undo"
  | "redo";

export type Shortcuts = Record<ShortcutId, string>;

export const isMac = () => typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform ?? "");

export function defaultShortcuts(mac = isMac()): Shortcuts {
  return {
    select: "V",
    block: "M",
    brush: "B",
    eraser: "E",
    repairBrush: "R",
    increaseBrushSize: "]",
    decreaseBrushSize: "[",
    undo: mac ? "Cmd+Z" : "Ctrl+Z",
    redo: mac ? "Cmd+Shift+Z" : "Ctrl+Shift+Z",
  };
}

export interface CustomPipeline {
  detect: boolean;
  ocr: boolean;
  translator: boolean;
  inpainter: boolean;
  renderer: boolean;
}

export const DEFAULT_CUSTOM_PIPELINE: CustomPipeline = {
  detect: true,
  ocr: true,
  translator: true,
  inpainter: true,
  renderer: true,
};

export interface Preferences {
  brushConfig: { size: number; color: string };
  defaultFont: string | null;
  favoriteFonts: string[];
  customSystemPrompt: string | null;
  codexImagePrompt: string;
  codexImageModel: string;
  shortcuts: Shortcuts;
  customPipeline: CustomPipeline;
}

export const defaultPreferences = (): Preferences => ({
  brushConfig: { size: 36, color: "#ffffff" },
  defaultFont: null,
  favoriteFonts: [],
  customSystemPrompt: null,
  codexImagePrompt: DEFAULT_CODEX_IMAGE_PROMPT,
  codexImageModel: DEFAULT_CODEX_IMAGE_MODEL,
  shortcuts: defaultShortcuts(),
  customPipeline: { ...DEFAULT_CUSTOM_PIPELINE },
});

type Stored = Record<string, unknown>;

// Brings a stored state of an older version up to the current one.
export function migratePreferences(persisted: unknown, version: number, mac = isMac()): Stored {
  const state: Stored = persisted && typeof persisted === "object" ? { ...(persisted as Stored) } : {};
  if (version < 2) {
    delete state.localLlm;
    delete state.openAiCompatibleConfigVersion;
  }
  if (version < 3) {
    delete state.apiKeys;
    delete state.providerBaseUrls;
    delete state.providerModelNames;
  }
  if (version < 4 && state.shortcuts && typeof state.shortcuts === "object") {
    const shortcuts: Record<string, unknown> = { ...(state.shortcuts as Record<string, unknown>) };
    for (const [id, key] of Object.entries(shortcuts)) {
      if (typeof key === "string" && [...key].length === 1) shortcuts[id] = key.toUpperCase();
    }
    state.shortcuts = shortcuts;
  }
  if (version < 5) {
    const defaults = defaultShortcuts(mac);
    const shortcuts: Record<string, unknown> =
      state.shortcuts && typeof state.shortcuts === "object" ? { ...(state.shortcuts as Record<string, unknown>) } : {};
    if (typeof shortcuts.undo !== "string") shortcuts.undo = defaults.undo;
    if (typeof shortcuts.redo !== "string") shortcuts.redo = defaults.redo;
    state.shortcuts = shortcuts;
  }
  if (version < 6) {
    if (typeof state.codexImagePrompt !== "string") state.codexImagePrompt = DEFAULT_CODEX_IMAGE_PROMPT;
    if (typeof state.codexImageModel !== "string") state.codexImageModel = DEFAULT_CODEX_IMAGE_MODEL;
  }
  const custom = state.customPipeline as Partial<CustomPipeline> | undefined;
  if (version < 7 || !custom || typeof custom !== "object" || custom.detect === undefined) {
    state.customPipeline = { ...DEFAULT_CUSTOM_PIPELINE };
  }
  return state;
}

// Only the listed fields are kept; anything else a stored state carries is dropped.
export function partializePreferences(state: Preferences): Preferences {
  return {
    brushConfig: state.brushConfig,
    defaultFont: state.defaultFont,
    favoriteFonts: state.favoriteFonts,
    customSystemPrompt: state.customSystemPrompt,
    codexImagePrompt: state.codexImagePrompt,
    codexImageModel: state.codexImageModel,
    shortcuts: state.shortcuts,
    customPipeline: state.customPipeline,
  };
}

export interface PreferencesActions {
  setPreferences: (patch: Partial<Preferences>) => void;
  toggleCustomStage: (stage: keyof CustomPipeline) => void;
  setCustomSystemPrompt: (text: string) => void;
}

export const usePreferences = create<Preferences & PreferencesActions>()(
  persist(
    (set, get) => ({
      ...defaultPreferences(),
      setPreferences: (patch) => set(patch),
      toggleCustomStage: (stage) =>
        set({ customPipeline: { ...get().customPipeline, [stage]: !get().customPipeline[stage] } }),
      setCustomSystemPrompt: (text) => set({ customSystemPrompt: text === "" ? null : text }),
    }),
    {
      name: PREFERENCES_KEY,
      version: PREFERENCES_VERSION,
      storage: createJSONStorage(() => localStorage),
      partialize: (state) => partializePreferences(state),
      migrate: (persisted, version) => migratePreferences(persisted, version) as unknown as Preferences,
      merge: (persisted, current) => {
        const stored = (persisted ?? {}) as Partial<Preferences>;
        return {
          ...current,
          ...stored,
          shortcuts: { ...current.shortcuts, ...(stored.shortcuts ?? {}) },
          customPipeline: { ...current.customPipeline, ...(stored.customPipeline ?? {}) },
        };
      },
    },
  ),
);
