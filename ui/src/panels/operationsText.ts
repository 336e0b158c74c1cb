// The texts of the operations overlay's cards.
import type { DownloadProgress } from "../api/types";
import type { EngineCatalog } from "../settings/EnginesTab";
import type { Job } from "../state/jobs";
import { failureWarnings } from "../events/stepWarnings";

type Translate = (key: string, options?: Record<string, unknown>) => string;

export const STEP_LABELS: Record<string, string> = {
  detect: "Detect",
  ocr: "OCR",
  inpaint: "Inpaint",
  llmGenerate: "Generate",
  render: "Render",
};

// The engine-catalogue lists whose engines report each step kind.
const STEP_LISTS: Record<string, string[]> = {
  detect: ["detectors", "segmenters", "bubbleSegmenters", "fontDetectors"],
  ocr: ["ocr"],
  llmGenerate: ["translators"],
  inpaint: ["inpainters"],
  render: ["renderers"],
};

// The name of the engine a job runs for a step kind ("Lama Manga"): known
// when the job's engines hold exactly one of that kind, else null (progress
// does not say which of several it is, and a guess could be wrong).
export function stepEngineName(
  step: string | null | undefined,
  steps: string[] | undefined,
  catalog: EngineCatalog | undefined,
): string | null {
  const lists = step ? STEP_LISTS[step] : undefined;
  if (!lists || !steps || !catalog) return null;
  const entries = lists.flatMap((list) => catalog[list] ?? []);
  const named = [...new Set(steps)].flatMap((id) => entries.filter((entry) => entry.id === id).slice(0, 1));
  return named.length === 1 ? named[0].name || named[0].id : null;
}

// "Image 2 / 5 · OCR (Manga OCR)", or the waiting text when neither is known.
export function jobLine(job: Job, t: Translate, engine?: string | null): string {
  const progress = job.progress;
  const parts: string[] = [];
  if (progress?.totalPages && progress.totalPages > 1) {
    parts.push(t("operations.imageProgress", { current: (progress.currentPage ?? 0) + 1, total: progress.totalPages }));
  }
  const step = progress?.step ? STEP_LABELS[progress.step] ?? progress.step : null;
  if (step) parts.push(engine ? `${step} (${engine})` : step);
  return parts.length ? parts.join(" · ") : t("operations.inProgress");
}

// A card's title: a repair stroke, of this page or of any other client,
// names its page ("Repair brush · page 3"); any other job is the page's
// processing. `pageNumberOf` gives a page's place in the page list (1 for
// the first), for strokes whose page the server named.
export function jobTitle(job: Job, t: Translate, pageNumberOf?: (pageId: string) => number | undefined): string {
  if (job.origin !== "repairBrush" && !job.repairStroke) return t("operations.processCurrent");
  const page = job.pageNumber ?? (job.pageId ? pageNumberOf?.(job.pageId) : undefined);
  return page ? t("operations.repairOfPage", { page }) : t("toolRail.repairBrush");
}

// The page-number lookup of `jobTitle` over a scene's page list.
export function pageNumbersOf(pages: Record<string, unknown> | undefined) {
  const ids = Object.keys(pages ?? {});
  return (pageId: string): number | undefined => {
    const place = ids.indexOf(pageId);
    return place >= 0 ? place + 1 : undefined;
  };
}

// Cards past the first few, and queued ones, show as one compact row each,
// so that a pile of waiting strokes never covers the canvas.
export const FULL_JOB_CARDS = 2;

// "0:07", "12:30", "1:02:03".
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const seconds = String(total % 60).padStart(2, "0");
  const minutes = Math.floor(total / 60) % 60;
  const hours = Math.floor(total / 3600);
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, "0")}:${seconds}` : `${minutes}:${seconds}`;
}

// The bar's value, or null for an indeterminate bar.
export function jobPercent(job: Job): number | null {
  const value = job.progress?.overallPercent;
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  return Math.min(100, Math.max(0, Math.round(value)));
}

// Failed steps are counted; a job with only notes of blocks it left as
// the user edited them says that instead.
export function warningHead(job: Job, t: Translate): string | null {
  const count = failureWarnings(job.warnings).length;
  if (count === 0) return job.warnings.length > 0 ? t("operations.editsKeptTitle") : null;
  return count === 1 ? t("operations.warningsOne") : t("operations.warningsOther", { count });
}

export function warningDetail(job: Job, t: Translate): string {
  const last = job.warnings[job.warnings.length - 1];
  const parts: string[] = [];
  if (last.stepId) parts.push(last.stepId);
  if (last.totalPages) parts.push(t("operations.imageProgress", { current: (last.pageIndex ?? 0) + 1, total: last.totalPages }));
  return parts.join(" · ");
}

const statusOf = (download: DownloadProgress) =>
  typeof download.status === "string" ? download.status : download.status?.status;

export const activeDownloads = (downloads: Record<string, DownloadProgress>) =>
  Object.values(downloads).filter((d) => ["started", "downloading"].includes(statusOf(d) ?? ""));

export function downloadPercent(download: DownloadProgress): number | null {
  if (!download.total) return null;
  return Math.round(((download.downloaded ?? 0) / download.total) * 100);
}
