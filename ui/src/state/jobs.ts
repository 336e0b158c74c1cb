// Jobs and downloads as the event stream reports them, and the stream's own status.
import { create } from "zustand";
import type { DownloadProgress, JobWarningEvent, PipelineProgress } from "../api/types";

export interface Job {
  id: string;
  kind: string;
  // The server's job status, or "queued" for a repair stroke of this page
  // that waits for the strokes before it (the server knows nothing of it yet).
  status: string;
  progress?: PipelineProgress;
  warnings: JobWarningEvent[];
  error?: string | null;
  // When this page learnt of the job (its start, for jobs started while
  // the page was open), in ms since the epoch: the overlay's elapsed time.
  startedAt?: number;
  // A stroke of the repair brush made on this page.
  origin?: "repairBrush";
  // The stroke's page, by its place in the page list (1 for the first).
  pageNumber?: number;
  // What the server tells of any client's job: the one page it runs on,
  // and that it is a repair stroke.
  pageId?: string;
  repairStroke?: boolean;
  // Stop was pressed: the job is told again if the server registers it only later.
  stopRequested?: boolean;
  // Ended by a Stop while this page watched it: shown as "Stopped" until dismissed.
  stopped?: boolean;
}

export const useJobs = create<{ jobs: Record<string, Job> }>()(() => ({ jobs: {} }));

export function putJob(job: Job) {
  useJobs.setState((state) => ({ jobs: { ...state.jobs, [job.id]: job } }));
}

export function changeJob(id: string, change: (job: Job) => Job) {
  useJobs.setState((state) => (state.jobs[id] ? { jobs: { ...state.jobs, [id]: change(state.jobs[id]) } } : state));
}

export const dismissStopped = (id: string) => changeJob(id, (job) => ({ ...job, stopped: false }));

// A project's jobs end with it (its close stops them and waits for them):
// once it is closed, its cards, "Stopped" ones included, are forgotten, so
// that they do not come back when a project opens. A job's end that is
// told only later finds no card it could mark as stopped.
export const forgetJobs = () => useJobs.setState({ jobs: {} });

// The jobs the overlay shows: running, queued, and stopped ones not yet dismissed.
export const shownJobs = (jobs: Record<string, Job>): Job[] =>
  Object.values(jobs).filter((job) => job.status === "running" || job.status === "queued" || job.stopped);

// The engines of the pipelines this page started, by operation id: the
// overlay names the engine a step runs (progress reports only its kind).
const startedSteps = new Map<string, string[]>();
export const noteJobSteps = (id: string, steps: string[]) => void startedSteps.set(id, steps);
export const jobSteps = (id: string): string[] | undefined => startedSteps.get(id);
export const useDownloads = create<{ downloads: Record<string, DownloadProgress> }>()(() => ({ downloads: {} }));

export type StreamStatus = "idle" | "connecting" | "open" | "reconnecting" | "error";

export interface EventStreamState {
  status: StreamStatus;
  lastEventId: string | null;
  eventCount: number;
  retryAttempt: number;
  lastError: string | null;
}

export const initialStreamState: EventStreamState = {
  status: "idle",
  lastEventId: null,
  eventCount: 0,
  retryAttempt: 0,
  lastError: null,
};

export const useEventStreamStatus = create<EventStreamState>()(() => ({ ...initialStreamState }));

export const runningJob = (jobs: Record<string, Job>): Job | undefined =>
  Object.values(jobs).find((job) => job.status === "running");
