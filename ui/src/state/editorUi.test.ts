import { shownErrorRole } from "../ui/ErrorToast";
import { afterEach, describe, expect, test, vi } from "vitest";
import { clampScale, initialEditorUi, useEditorUi, visibilityForMode, type EditorUiState, type Mode } from "./editorUi";

const layers = (state: EditorUiState) => ({
  mask: state.showSegmentationMask,
  inpainted: state.showInpaintedImage,
  brush: state.showBrushLayer,
  rendered: state.showRenderedImage,
  blocks: state.showTextBlocksOverlay,
});

describe("setMode visibility", () => {
  const allOn: EditorUiState = {
    ...initialEditorUi,
    showSegmentationMask: true,
    showInpaintedImage: true,
    showBrushLayer: true,
    showRenderedImage: true,
    showTextBlocksOverlay: true,
  };
  const allOff: EditorUiState = { ...initialEditorUi };

  test("from every layer on and every layer off", () => {
    const rows: Array<{ mode: Mode; from: EditorUiState; expected: ReturnType<typeof layers> }> = [
      { mode: "select", from: allOn, expected: { mask: false, inpainted: true, brush: true, rendered: true, blocks: true } },
      { mode: "select", from: allOff, expected: { mask: false, inpainted: false, brush: false, rendered: false, blocks: false } },
      { mode: "block", from: allOff, expected: { mask: false, inpainted: false, brush: false, rendered: false, blocks: true } },
      { mode: "brush", from: allOn, expected: { mask: false, inpainted: true, brush: true, rendered: false, blocks: true } },
      { mode: "brush", from: allOff, expected: { mask: false, inpainted: true, brush: true, rendered: false, blocks: false } },
      { mode: "eraser", from: allOn, expected: { mask: true, inpainted: true, brush: true, rendered: false, blocks: true } },
      { mode: "eraser", from: allOff, expected: { mask: false, inpainted: true, brush: false, rendered: false, blocks: false } },
      { mode: "repairBrush", from: allOn, expected: { mask: true, inpainted: true, brush: false, rendered: false, blocks: true } },
      { mode: "repairBrush", from: allOff, expected: { mask: true, inpainted: true, brush: false, rendered: false, blocks: true } },
    ];
    for (const row of rows) {
      const next = { ...row.from, ...visibilityForMode(row.from, row.mode) };
      expect(next.mode).toBe(row.mode);
      expect(layers(next), `${row.mode} from ${row.from === allOn ? "all on" : "all off"}`).toEqual(row.expected);
    }
  });

  test("scale is rounded and clamped to 10..100", () => {
    const rows: Array<[number, number]> = [
      [5, 10],
      [10, 10],
      [55.4, 55],
      [55.5, 56],
      [100, 100],
      [250, 100],
    ];
    for (const [input, expected] of rows) expect(clampScale(input)).toBe(expected);
  });
});

describe("the error toast", () => {
  afterEach(() => {
    vi.useRealTimers();
    useEditorUi.getState().clearError();
  });

  test("stays until dismissed; a newer error replaces it", () => {
    vi.useFakeTimers();
    useEditorUi.getState().showError("mask PUT failed: 500: no Bubble mask on page");
    vi.advanceTimersByTime(10 * 60_000);
    expect(useEditorUi.getState().error?.message).toBe("mask PUT failed: 500: no Bubble mask on page");
    useEditorUi.getState().showError("second");
    expect(useEditorUi.getState().error?.message).toBe("second");
    useEditorUi.getState().clearError();
    expect(useEditorUi.getState().error).toBeNull();
  });

  test("a notice is drawn as information, an error as an alert", () => {
    useEditorUi.getState().showNotice("Export", "Exported 1 of 2 pages.");
    const notice = useEditorUi.getState().error!;
    expect([notice.title, notice.notice, shownErrorRole(notice)]).toEqual(["Export", true, "status"]);
    useEditorUi.getState().showError("boom");
    const error = useEditorUi.getState().error!;
    expect([error.title, error.notice, shownErrorRole(error)]).toEqual([undefined, undefined, "alert"]);
  });
});
