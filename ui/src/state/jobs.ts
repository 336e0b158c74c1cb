// Jobs and downloads as the event stream reports them, and the stream's own status.
import { create } from "zustand";
import type { DownloadProgress, JobWarningEvent, PipelineProgress } from "../api/types";

export interface Job {
  id: string;
  kind: string;
  status: string;
  progress?: PipelineProgress;
  warnings: JobWarningEvent[];
  error?: string | null;
  // When this page learnt of the job (its start, for jobs started while
  // the page was open), in ms since the epoch: the overlay's elapsed time.
  startedAt?: number;
}

export const useJobs = create<{ jobs: Record<string, Job> }>()(() => ({ jobs: {} }));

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
