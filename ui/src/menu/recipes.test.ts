import { describe, expect, test } from "vitest";
import type { PipelineConfig } from "../api/types";
import { DEFAULT_CUSTOM_PIPELINE } from "../state/preferences";
import { buildPipelineRequest, customStages, hasCustomStage, modelShortName, type RecipeContext, type RecipeId } from "./recipes";
import { shortcutText } from "./shortcutText";

const pipeline: PipelineConfig = {
  detector: "det",
  font_detector: "font",
  segmenter: "seg",
  bubble_segmenter: "bubble",
  ocr: "ocr-engine",
  translator: "llm",
  inpainter: "lama",
  renderer: "render",
};
const ALL = ["det", "seg", "bubble", "font", "ocr-engine", "llm", "lama", "render"];

const context = (patch: Partial<RecipeContext> = {}): RecipeContext => ({
  pipeline,
  pageId: "p1",
  custom: { ...DEFAULT_CUSTOM_PIPELINE },
  targetLanguage: "en-US",
  systemPrompt: "be brief",
  defaultFont: "Anime Ace",
  readingOrder: "rtl",
  ...patch,
});

const common = { targetLanguage: "en-US", systemPrompt: "be brief", defaultFont: "Anime Ace", readingOrder: "rtl" };

describe("processing recipes", () => {
  test("each command's steps, pages and members", () => {
    const rows: Array<[RecipeId, unknown]> = [
      ["detect", { steps: ["det", "seg", "bubble", "font"], pages: ["p1"], ...common }],
      ["ocr", { steps: ["ocr-engine"], pages: ["p1"], ...common }],
      ["generate", { steps: ["llm"], pages: ["p1"], ...common }],
      ["inpaint", { steps: ["lama"], pages: ["p1"], ...common }],
      ["render", { steps: ["render"], pages: ["p1"], ...common }],
      ["processCurrent", { steps: ALL, pages: ["p1"], ...common }],
      ["processAll", { steps: ALL, ...common }],
      ["redoInpaintRender", { steps: ["lama"], pages: ["p1"] }],
      ["customCurrent", { steps: ALL, pages: ["p1"], ...common }],
      ["customAll", { steps: ALL, ...common }],
    ];
    for (const [id, expected] of rows) expect(buildPipelineRequest(id, context()), id).toEqual(expected);
  });

  test("an unset OCR engine is dropped; the OCR button then sends nothing", () => {
    const noOcr = context({ pipeline: { ...pipeline, ocr: null } });
    expect(buildPipelineRequest("processCurrent", noOcr)?.steps).toEqual(ALL.filter((s) => s !== "ocr-engine"));
    expect(buildPipelineRequest("processCurrent", noOcr)?.steps).toHaveLength(7);
    expect(buildPipelineRequest("ocr", noOcr)).toBeNull();
  });

  test("an engine chosen for two stages is sent once, where it first comes", () => {
    const shared = context({ pipeline: { ...pipeline, detector: "ctd", segmenter: "ctd" } });
    const rows: Array<[RecipeId, string[]]> = [
      ["detect", ["ctd", "bubble", "font"]],
      ["processCurrent", ["ctd", "bubble", "font", "ocr-engine", "llm", "lama", "render"]],
      ["customAll", ["ctd", "bubble", "font", "ocr-engine", "llm", "lama", "render"]],
    ];
    for (const [id, steps] of rows) expect(buildPipelineRequest(id, shared)?.steps, id).toEqual(steps);
  });

  test("no pipeline section, no page, custom order, absent members", () => {
    expect(buildPipelineRequest("processAll", context({ pipeline: null }))).toBeNull();
    expect(buildPipelineRequest("detect", context({ pageId: null }))).toBeNull();
    expect(buildPipelineRequest("processAll", context({ pageId: null }))?.pages).toBeUndefined();
    const bare = buildPipelineRequest(
      "render",
      context({ readingOrder: "custom", targetLanguage: null, systemPrompt: null, defaultFont: null }),
    );
    expect(bare).toEqual({ steps: ["render"], pages: ["p1"] });
    expect(buildPipelineRequest("render", context({ readingOrder: "ltr" }))?.readingOrder).toBe("ltr");
  });

  test("the custom selection keeps the pipeline's order", () => {
    expect(customStages({ detect: false, ocr: true, translator: false, inpainter: true, renderer: true })).toEqual([
      "ocr",
      "inpainter",
      "renderer",
    ]);
    expect(customStages({ detect: true, ocr: false, translator: true, inpainter: false, renderer: false })).toEqual([
      "detector",
      "segmenter",
      "bubble_segmenter",
      "font_detector",
      "translator",
    ]);
    const off = { detect: false, ocr: false, translator: false, inpainter: false, renderer: false };
    expect(hasCustomStage(off)).toBe(false);
    expect(buildPipelineRequest("customCurrent", context({ custom: off }))).toBeNull();
    expect(buildPipelineRequest("customAll", context({ custom: off }))).toBeNull();
  });

  test("model names and shortcut texts", () => {
    expect(modelShortName("org/x-7b")).toBe("x-7b");
    expect(modelShortName("org/some-model-7b")).toBe("some-model-7b");
    expect(modelShortName("plain")).toBe("plain");
    expect(modelShortName("a/b/c")).toBe("c");
    expect(shortcutText("Ctrl+Shift+Z", false)).toBe("Ctrl+Shift+Z");
    expect(shortcutText("Cmd+Shift+Z", true)).toBe("⇧⌘Z");
    expect(shortcutText("Shift+Ctrl+Alt+K", true)).toBe("⌃⌥⇧K");
    expect(shortcutText("Ctrl++", true)).toBe("⌃+");
  });
});
