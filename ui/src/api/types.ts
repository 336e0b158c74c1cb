// The wire shapes this interface reads and writes.

export interface Meta {
  version: string;
  mlDevice?: string;
}

export interface ProjectSummary {
  id: string;
  name: string;
  path?: string;
  updatedAtMs?: number;
}

export interface Transform {
  x: number;
  y: number;
  width: number;
  height: number;
  rotationDeg?: number;
}

export type NodeKind = Record<string, Record<string, unknown>>;

export interface SceneNode {
  id: string;
  transform?: Transform;
  visible?: boolean;
  kind: NodeKind;
}

export interface ScenePage {
  id: string;
  name?: string;
  width: number;
  height: number;
  nodes: Record<string, SceneNode>;
}

export interface Scene {
  project: { name: string; createdAt?: string; updatedAt?: string; style?: Record<string, unknown> };
  pages: Record<string, ScenePage>;
}

export interface SceneReply {
  epoch: number;
  scene: Scene;
}

export type ExportFormat = "vlm" | "rendered" | "psd" | "inpainted";

export interface ExportProjectRequest {
  format: ExportFormat;
  pages?: string[];
  defaultFont?: string;
}

export interface StartPipelineRequest {
  steps: string[];
  pages?: string[];
  targetLanguage?: string;
  systemPrompt?: string;
  defaultFont?: string;
  readingOrder?: "rtl" | "ltr";
  textNodeIds?: string[];
  // The render an edit set off: undone and redone together with the edit.
  undoWithEdit?: boolean;
  // The epoch the edit that set the render off was given: the render joins
  // that edit's undo step, whatever edits came before it ended.
  editEpoch?: number;
}

export interface PipelineConfig {
  detector?: string | null;
  font_detector?: string | null;
  segmenter?: string | null;
  bubble_segmenter?: string | null;
  ocr?: string | null;
  translator?: string | null;
  inpainter?: string | null;
  renderer?: string | null;
}

export interface AppConfig {
  pipeline?: PipelineConfig | null;
  [member: string]: unknown;
}

export interface LlmTarget {
  kind: string;
  providerId?: string | null;
  modelId: string;
}

export interface CatalogModel {
  target: LlmTarget;
  name: string;
  languages?: string[];
}

export interface CatalogProvider {
  id: string;
  name: string;
  status: "ready" | "missing_configuration" | "discovery_failed" | string;
  error?: string | null;
  requiresBaseUrl?: boolean;
  models?: CatalogModel[];
}

export interface LlmCatalog {
  localModels?: CatalogModel[];
  providers?: CatalogProvider[];
}

export interface LlmState {
  status: "ready" | "loading" | "failed" | "empty";
  target?: LlmTarget | null;
  error?: string | null;
}

export interface PipelineProgress {
  jobId: string;
  status?: { status: string } | string;
  step?: string | null;
  currentPage?: number;
  totalPages?: number;
  currentStepIndex?: number;
  totalSteps?: number;
  overallPercent?: number;
}

export interface JobWarningEvent {
  jobId: string;
  pageIndex?: number;
  totalPages?: number;
  stepId?: string;
  message: string;
}

export interface DownloadProgress {
  id: string;
  filename?: string;
  downloaded?: number;
  total?: number | null;
  status?: { status: string } | string;
}

export interface JobSnapshot {
  id: string;
  kind: string;
  status: string;
  error?: string | null;
  // The one page the job runs on, and whether it is a repair stroke
  // (jobStarted carries the same two members).
  pageId?: string;
  repairStroke?: boolean;
}
