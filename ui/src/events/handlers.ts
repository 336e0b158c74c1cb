// What each server event does to the client's stores.
import { queryClient, LLM_CURRENT_KEY } from "../api/queryClient";
import type { DownloadProgress, JobSnapshot, JobWarningEvent, PipelineProgress } from "../api/types";
import { showError } from "../state/editorUi";
import { useDownloads, useJobs, type Job } from "../state/jobs";
import { invalidateScene } from "../scene/sceneQuery";
import { settleAutoRender } from "../scene/actions";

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
  if (status === "failed") return error;
  if (status === "completed_with_errors" && job) {
    const warnings = [...new Set(job.warnings.map((w) => w.message))];
    if (warnings.length > 0) return warnings.join("\n");
    return error;
  }
  return null;
}

type AppEvent = { event?: string } & Record<string, unknown>;

export function handleEvent(data: unknown) {
  const event = data as AppEvent;
  switch (event.event) {
    case "snapshot": {
      const jobs: Record<string, Job> = {};
      for (const job of (event.jobs as JobSnapshot[]) ?? []) {
        const known = useJobs.getState().jobs[job.id]?.startedAt;
        jobs[job.id] = {
          id: job.id,
          kind: job.kind,
          status: job.status,
          warnings: [],
          error: job.error ?? null,
          startedAt: known ?? Date.now(),
        };
      }
      const downloads: Record<string, DownloadProgress> = {};
      for (const download of (event.downloads as DownloadProgress[]) ?? []) downloads[download.id] = download;
      useJobs.setState({ jobs });
      useDownloads.setState({ downloads });
      pageTracker.clear();
      // A render that ended while the stream was away is settled here.
      for (const id of Object.keys(jobs)) settleAutoRender(id);
      break;
    }
    case "jobStarted": {
      const id = event.id as string;
      const job: Job = {
        id,
        kind: (event.kind as string) ?? "pipeline",
        status: "running",
        warnings: [],
        startedAt: Date.now(),
      };
      useJobs.setState((state) => ({ jobs: { ...state.jobs, [id]: job } }));
      pageTracker.set(id, -1);
      break;
    }
    case "jobProgress": {
      const progress = event as unknown as PipelineProgress;
      const id = progress.jobId;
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
      updateJob(warning.jobId, (job) => ({ ...job, warnings: [...job.warnings, warning] }));
      break;
    }
    case "jobFinished": {
      const id = event.id as string;
      const status = event.status as string;
      const error = (event.error as string | undefined) ?? null;
      const before = useJobs.getState().jobs[id];
      updateJob(id, (job) => ({ ...job, status, error }), { id, kind: "pipeline", status, warnings: [] });
      const message = finishedMessage(before, status, error);
      if (message) showError(message);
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
