// View state of the editor: zoom, layer visibility, tool mode, the error toast.
import { create } from "zustand";
import type { LlmTarget } from "../api/types";
import { noteShownError } from "../crash/crashReporting";

export type Mode = "select" | "block" | "brush" | "eraser" | "repairBrush";
export type ReadingOrder = "rtl" | "ltr" | "custom";

export interface ShownError {
  id: number;
  message: string;
  // A notice that is no failure names itself ("Export"); an error has none.
  title?: string;
  // Information, not a failure: drawn as such, and announced politely.
  notice?: true;
}

export interface EditorUiState {
  scale: number;
  autoFitEnabled: boolean;
  showSegmentationMask: boolean;
  showInpaintedImage: boolean;
  showBrushLayer: boolean;
  showRenderedImage: boolean;
  showTextBlocksOverlay: boolean;
  mode: Mode;
  renderEffect: { italic: boolean; bold: boolean };
  renderStroke: { color: string; width: number } | null;
  selectedTarget: LlmTarget | null;
  selectedLanguage: string | null;
  error: ShownError | null;
  showNavigator: boolean;
  readingOrder: ReadingOrder;
}

export interface EditorUiActions {
  setScale: (scale: number) => void;
  setAutoFit: (on: boolean) => void;
  setMode: (mode: Mode) => void;
  set: (patch: Partial<EditorUiState>) => void;
  showError: (message: string) => void;
  showNotice: (title: string, message: string) => void;
  clearError: () => void;
}

export const initialEditorUi: EditorUiState = {
  scale: 100,
  autoFitEnabled: true,
  showSegmentationMask: false,
  showInpaintedImage: false,
  showBrushLayer: false,
  showRenderedImage: false,
  showTextBlocksOverlay: false,
  mode: "select",
  renderEffect: { italic: false, bold: false },
  renderStroke: null,
  selectedTarget: null,
  selectedLanguage: null,
  error: null,
  showNavigator: true,
  readingOrder: "rtl",
};

export function clampScale(scale: number): number {
  return Math.min(100, Math.max(10, Math.round(scale)));
}

// The layer visibility a tool mode brings with it.
export function visibilityForMode(state: EditorUiState, mode: Mode): Partial<EditorUiState> {
  const next: Partial<EditorUiState> = { mode };
  if (mode === "brush" || mode === "eraser" || mode === "repairBrush") {
    next.showRenderedImage = false;
    next.showInpaintedImage = true;
  }
  if (mode === "repairBrush") {
    next.showTextBlocksOverlay = true;
    next.showSegmentationMask = true;
    next.showBrushLayer = false;
  }
  if (mode !== "repairBrush" && mode !== "eraser") {
    next.showSegmentationMask = false;
    if (mode === "brush") next.showBrushLayer = true;
    if (mode === "block") next.showTextBlocksOverlay = true;
  }
  void state;
  return next;
}

export const useEditorUi = create<EditorUiState & EditorUiActions>()((set, get) => ({
  ...initialEditorUi,
  setScale: (scale) => set({ scale: clampScale(scale) }),
  setAutoFit: (on) => set({ autoFitEnabled: on }),
  setMode: (mode) => set(visibilityForMode(get(), mode)),
  set: (patch) => set(patch),
  // An error stays until the user dismisses it (or a newer one replaces
  // it): a failure that vanished on a timer was easily never read.
  showError: (message) => {
    noteShownError(message);
    set({ error: { id: Date.now(), message } });
  },
  // Shown where errors are, under its own title, until dismissed.
  showNotice: (title, message) => {
    noteShownError(message, title);
    set({ error: { id: Date.now(), message, title, notice: true } });
  },
  clearError: () => set({ error: null }),
}));

export const showError = (message: string) => useEditorUi.getState().showError(message);
export const showNotice = (title: string, message: string) => useEditorUi.getState().showNotice(title, message);
