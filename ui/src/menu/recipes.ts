// The processing commands: which configured stages each one runs, and the
// request it sends.
import type { PipelineConfig, StartPipelineRequest } from "../api/types";
import type { CustomPipeline } from "../state/preferences";
import type { ReadingOrder } from "../state/editorUi";

export type Stage = keyof PipelineConfig;

export const DETECT_STAGES: Stage[] = ["detector", "segmenter", "bubble_segmenter", "font_detector"];
export const ALL_STAGES: Stage[] = [...DETECT_STAGES, "ocr", "translator", "inpainter", "renderer"];

export type RecipeId =
  | "detect"
  | "ocr"
  | "generate"
  | "inpaint"
  | "render"
  | "processCurrent"
  | "processAll"
  | "redoInpaintRender"
  | "customCurrent"
  | "customAll";

export function customStages(custom: CustomPipeline): Stage[] {
  const stages: Stage[] = [];
  if (custom.detect) stages.push(...DETECT_STAGES);
  if (custom.ocr) stages.push("ocr");
  if (custom.translator) stages.push("translator");
  if (custom.inpainter) stages.push("inpainter");
  if (custom.renderer) stages.push("renderer");
  return stages;
}

export const hasCustomStage = (custom: CustomPipeline) => customStages(custom).length > 0;

interface RecipeRow {
  stages: (custom: CustomPipeline) => Stage[];
  wholeProject: boolean;
  common: boolean;
}

const RECIPES: Record<RecipeId, RecipeRow> = {
  detect: { stages: () => DETECT_STAGES, wholeProject: false, common: true },
  ocr: { stages: () => ["ocr"], wholeProject: false, common: true },
  generate: { stages: () => ["translator"], wholeProject: false, common: true },
  inpaint: { stages: () => ["inpainter"], wholeProject: false, common: true },
  render: { stages: () => ["renderer"], wholeProject: false, common: true },
  processCurrent: { stages: () => ALL_STAGES, wholeProject: false, common: true },
  processAll: { stages: () => ALL_STAGES, wholeProject: true, common: true },
  redoInpaintRender: { stages: () => ["inpainter"], wholeProject: false, common: false },
  customCurrent: { stages: customStages, wholeProject: false, common: true },
  customAll: { stages: customStages, wholeProject: true, common: true },
};

export interface RecipeContext {
  pipeline: PipelineConfig | null | undefined;
  pageId: string | null;
  custom: CustomPipeline;
  targetLanguage?: string | null;
  systemPrompt?: string | null;
  defaultFont?: string | null;
  readingOrder: ReadingOrder;
}

// The request of a command, or null when nothing is to be sent (no pipeline
// section, no configured stage, or no page for a current-page command).
export function buildPipelineRequest(id: RecipeId, context: RecipeContext): StartPipelineRequest | null {
  const { pipeline } = context;
  if (!pipeline) return null;
  const recipe = RECIPES[id];
  // One engine may serve two stages (the comic text detector gives the
  // segmentation mask with its boxes); the server refuses a step named
  // twice, so each engine is sent once, where it first comes.
  const engines = recipe
    .stages(context.custom)
    .map((stage) => pipeline[stage])
    .filter((engine): engine is string => typeof engine === "string" && engine !== "");
  const steps = [...new Set(engines)];
  if (steps.length === 0) return null;
  const request: StartPipelineRequest = { steps };
  if (!recipe.wholeProject) {
    if (!context.pageId) return null;
    request.pages = [context.pageId];
  }
  if (recipe.common) {
    if (context.targetLanguage) request.targetLanguage = context.targetLanguage;
    if (context.systemPrompt) request.systemPrompt = context.systemPrompt;
    if (context.defaultFont) request.defaultFont = context.defaultFont;
    if (context.readingOrder !== "custom") request.readingOrder = context.readingOrder;
  }
  return request;
}

// The step a running job reports, as the toolbar button it belongs to.
export const STEP_BUTTON: Record<string, RecipeId> = {
  detect: "detect",
  ocr: "ocr",
  llmGenerate: "generate",
  inpaint: "inpaint",
  render: "render",
};

// "org/some-model-7b" is listed as "some-model-7b".
export const modelShortName = (name: string) => name.slice(name.lastIndexOf("/") + 1);
