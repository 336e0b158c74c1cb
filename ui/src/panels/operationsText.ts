// The texts of the operations overlay's cards.
import type { DownloadProgress } from "../api/types";
import type { Job } from "../state/jobs";

type Translate = (key: string, options?: Record<string, unknown>) => string;

export const STEP_LABELS: Record<string, string> = {
  detect: "Detect",
  ocr: "OCR",
  inpaint: "Inpaint",
  llmGenerate: "Generate",
  render: "Render",
};

// "Image 2 / 5 · OCR", or the waiting text when neither is known.
export function jobLine(job: Job, t: Translate): string {
  const progress = job.progress;
  const parts: string[] = [];
  if (progress?.totalPages && progress.totalPages > 1) {
    parts.push(t("operations.imageProgress", { current: (progress.currentPage ?? 0) + 1, total: progress.totalPages }));
  }
  const step = progress?.step ? STEP_LABELS[progress.step] ?? progress.step : null;
  if (step) parts.push(step);
  return parts.length ? parts.join(" · ") : t("operations.inProgress");
}

// The bar's value, or null for an indeterminate bar.
export function jobPercent(job: Job): number | null {
  const value = job.progress?.overallPercent;
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  return Math.min(100, Math.max(0, Math.round(value)));
}

export function warningHead(job: Job, t: Translate): string | null {
  const count = job.warnings.length;
  if (count === 0) return null;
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
