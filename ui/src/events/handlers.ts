// What each server event does to the client's stores.
import { queryClient, LLM_CURRENT_KEY } from "../api/queryClient";
import type { DownloadProgress, JobSnapshot, JobWarningEvent, PipelineProgress } from "../api/types";
import i18n from "i18next";
import { showError, showNotice } from "../state/editorUi";
import { api } from "../api/client";
import { isClosedJob, useDownloads, useJobs, type Job } from "../state/jobs";
import { invalidateScene } from "../scene/sceneQuery";
import { isAutoRender, settleAutoRender } from "../scene/actions";
import { editedBlocksTotal, editsKeptText, failureStopsPage, failureWarnings, stepWarningText } from "./stepWarnings";
import { errorText } from "../api/errorText";

// The page each running job was last on; -1 before its first progress.
const pageTracker = new Map<string, number>();

function updateJob(id: string, change: (job: Job) => Job, create?: Job) {
  useJobs.setState((state) => {
    const current = state.jobs[id] ?? create;
    if (!current) return state;
    return { jobs: { ...state.jobs, [id]: change(current) } };
  });
}

// A job that ended with failed steps names them: the operations overlay
// that lists warnings comes later, so the user sees them here.
function finishedMessage(job: Job | undefined, status: string, error: string | null): string | null {
  // A repair stroke's failure is told by its upload, in its own words.
  if (job?.origin === "repairBrush") return null;
  if (status === "failed") return error === null ? null : errorText(error);
  if (status === "completed_with_errors" && job) {
    const stopsPage = failureStopsPage(job.id);
    const warnings = [...new Set(failureWarnings(job.warnings).map((w) => stepWarningText(w.message, stopsPage)))];
    const edited = editedBlocksTotal(job.warnings);
    if (edited > 0) warnings.push(editsKeptText(edited));
    if (warnings.length > 0) return warnings.join("\n");
    return error;
  }
  return null;
}

// A job that went well but left blocks as the user edited them while it
// ran says so once it ends. Not for the renders this page starts after
// each edit: the user is still editing, and the next render follows.
function editsKeptNotice(job: Job | undefined, id: string, status: string) {
  if (status !== "completed" || !job || isAutoRender(id)) return;
  const edited = editedBlocksTotal(job.warnings);
  if (edited > 0) showNotice(i18n.t("operations.editsKeptTitle"), editsKeptText(edited));
}

type AppEvent = { event?: string } & Record<string, unknown>;

// The page and the repair-stroke mark a job's start or summary carries.
function subjectOf(told: object): Pick<Job, "pageId" | "repairStroke"> {
  const record = told as { pageId?: unknown; repairStroke?: unknown };
  return {
    ...(typeof record.pageId === "string" ? { pageId: record.pageId } : {}),
    ...(record.repairStroke === true ? { repairStroke: true } : {}),
  };
}

export function handleEvent(data: unknown) {
  const event = data as AppEvent;
  switch (event.event) {
    case "snapshot": {
      const before = useJobs.getState().jobs;
      const jobs: Record<string, Job> = {};
      // This page's own strokes that the server has not heard of yet stay.
      for (const job of Object.values(before)) if (job.origin) jobs[job.id] = job;
      const told = (event.jobs as JobSnapshot[]) ?? [];
      // A job of a project closed since is not shown again.
      for (const job of told.filter((job) => !isClosedJob(job.id))) {
        const known = before[job.id];
        jobs[job.id] = {
          ...known,
          id: job.id,
          kind: job.kind,
          status: job.status,
          warnings: known?.warnings ?? [],
          error: job.error ?? null,
          ...subjectOf(job),
          startedAt: known?.startedAt ?? Date.now(),
          stopped: known?.stopped || (job.status === "cancelled" && known?.status === "running"),
        };
      }
      const downloads: Record<string, DownloadProgress> = {};
      for (const download of (event.downloads as DownloadProgress[]) ?? []) downloads[download.id] = download;
      useJobs.setState({ jobs });
      useDownloads.setState({ downloads });
      pageTracker.clear();
      // A render that ended while the stream was away is settled here.
      for (const id of new Set([...Object.keys(jobs), ...told.map((job) => job.id)])) settleAutoRender(id);
      break;
    }
    case "jobStarted": {
      const id = event.id as string;
      if (isClosedJob(id)) break;
      // A stroke of this page keeps what the page knew of it.
      const known = useJobs.getState().jobs[id];
      const job: Job = {
        ...known,
        id,
        kind: (event.kind as string) ?? "pipeline",
        status: "running",
        warnings: known?.warnings ?? [],
        ...subjectOf(event),
        startedAt: known?.status === "running" ? known.startedAt : Date.now(),
      };
      useJobs.setState((state) => ({ jobs: { ...state.jobs, [id]: job } }));
      pageTracker.set(id, -1);
      // Stop was pressed before the server had registered the job.
      if (known?.stopRequested) void api.cancelOperation(id).catch(() => undefined);
      break;
    }
    case "jobProgress": {
      const progress = event as unknown as PipelineProgress;
      const id = progress.jobId;
      if (isClosedJob(id)) break;
      updateJob(id, (job) => ({ ...job, progress }), {
        id,
        kind: "pipeline",
        status: "running",
        warnings: [],
        startedAt: Date.now(),
      });
      const page = progress.currentPage ?? 0;
      const tracked = pageTracker.get(id);
      if (tracked !== page) {
        pageTracker.set(id, page);
        if (tracked !== undefined && tracked >= 0) void invalidateScene();
      }
      break;
    }
    case "jobWarning": {
      const warning = event as unknown as JobWarningEvent;
      if (isClosedJob(warning.jobId)) break;
      updateJob(warning.jobId, (job) => ({ ...job, warnings: [...job.warnings, warning] }));
      break;
    }
    case "jobFinished": {
      const id = event.id as string;
      const status = event.status as string;
      const error = (event.error as string | undefined) ?? null;
      // The end of a job its project's close stopped: no card, no error.
      if (isClosedJob(id)) {
        settleAutoRender(id);
        break;
      }
      const before = useJobs.getState().jobs[id];
      // Stopped while this page watched: "Stopped" shows until dismissed.
      // A stroke's own reply may have said so first (the reply and the
      // stream travel apart): its card stays Stopped.
      const stopped =
        status === "cancelled" && (before?.stopped === true || before?.status === "running" || before?.status === "queued");
      updateJob(id, (job) => ({ ...job, status, error, stopped }), { id, kind: "pipeline", status, warnings: [] });
      const message = finishedMessage(before, status, error);
      if (message) showError(message);
      else editsKeptNotice(before, id, status);
      pageTracker.delete(id);
      void invalidateScene().then(() => settleAutoRender(id));
      break;
    }
    case "downloadProgress": {
      const download = event as unknown as DownloadProgress;
      useDownloads.setState((state) => ({ downloads: { ...state.downloads, [download.id]: download } }));
      break;
    }
    case "llmLoading":
    case "llmLoaded":
    case "llmFailed":
    case "llmUnloaded":
      void queryClient.invalidateQueries({ queryKey: LLM_CURRENT_KEY });
      break;
  }
}
