import { describe, expect, test } from "vitest";
import {
  DEFAULT_CODEX_IMAGE_MODEL,
  DEFAULT_CODEX_IMAGE_PROMPT,
  DEFAULT_CUSTOM_PIPELINE,
  migratePreferences,
  PREFERENCES_VERSION,
} from "./preferences";

const v1 = () => ({
  brushConfig: { size: 20, color: "#000000" },
  localLlm: { url: "x" },
  openAiCompatibleConfigVersion: 3,
  apiKeys: { openai: "sk-secret" },
  providerBaseUrls: { a: "b" },
  providerModelNames: { a: "m" },
  shortcuts: { select: "v", block: "m", brush: "B", increaseBrushSize: "]", undo: "Ctrl+Z" },
  customPipeline: { ocr: false },
});

describe("preference migrations", () => {
  test("the current version is 7", () => expect(PREFERENCES_VERSION).toBe(7));

  test("each step from version 1", () => {
    const rows: Array<{ from: number; check: (s: Record<string, any>) => void }> = [
      {
        from: 1,
        check: (s) => {
          expect(s.localLlm).toBeUndefined();
          expect(s.openAiCompatibleConfigVersion).toBeUndefined();
        },
      },
      {
        from: 2,
        check: (s) => {
          expect(s.localLlm).toEqual({ url: "x" });
          expect(s.apiKeys).toBeUndefined();
          expect(s.providerBaseUrls).toBeUndefined();
          expect(s.providerModelNames).toBeUndefined();
        },
      },
      {
        from: 3,
        check: (s) => {
          expect(s.apiKeys).toEqual({ openai: "sk-secret" });
          expect(s.shortcuts.select).toBe("V");
          expect(s.shortcuts.block).toBe("M");
          expect(s.shortcuts.increaseBrushSize).toBe("]");
          expect(s.shortcuts.undo).toBe("Ctrl+Z");
        },
      },
      {
        from: 4,
        check: (s) => {
          expect(s.shortcuts.select).toBe("v");
          expect(s.shortcuts.undo).toBe("Ctrl+Z");
          expect(s.shortcuts.redo).toBe("Ctrl+Shift+Z");
        },
      },
      {
        from: 5,
        check: (s) => {
          expect(s.shortcuts.redo).toBeUndefined();
          expect(s.codexImagePrompt).toBe(DEFAULT_CODEX_IMAGE_PROMPT);
          expect(s.codexImageModel).toBe(DEFAULT_CODEX_IMAGE_MODEL);
        },
      },
      {
        from: 6,
        check: (s) => {
          expect(s.codexImagePrompt).toBeUndefined();
          expect(s.customPipeline).toEqual(DEFAULT_CUSTOM_PIPELINE);
        },
      },
    ];
    for (const row of rows) {
      const migrated = migratePreferences(v1(), row.from, false);
      row.check(migrated);
      expect(migrated.customPipeline, `from ${row.from}`).toEqual(DEFAULT_CUSTOM_PIPELINE);
    }
  });

  test("macOS defaults for missing undo and redo", () => {
    const migrated = migratePreferences({ shortcuts: {} }, 4, true);
    expect(migrated.shortcuts).toEqual({ undo: "Cmd+Z", redo: "Cmd+Shift+Z" });
  });

  test("version 7 keeps a complete custom pipeline and resets one without detect", () => {
    const kept = { customPipeline: { detect: false, ocr: true, translator: false, inpainter: true, renderer: false } };
    expect(migratePreferences(kept, 7).customPipeline).toEqual(kept.customPipeline);
    expect(migratePreferences({ customPipeline: { ocr: false } }, 7).customPipeline).toEqual(DEFAULT_CUSTOM_PIPELINE);
  });

  test("a stored state that is not an object starts fresh", () => {
    expect(migratePreferences(null, 1).customPipeline).toEqual(DEFAULT_CUSTOM_PIPELINE);
    expect(migratePreferences("junk", 3).shortcuts).toEqual({ undo: "Ctrl+Z", redo: "Ctrl+Shift+Z" });
  });
});
