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
}

export const useJobs = create<{ jobs: Record<string, Job> }>()(() => ({ jobs: {} }));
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
