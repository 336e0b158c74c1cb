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

export const dropJob = (id: string) =>
  useJobs.setState((state) => {
    const { [id]: _dropped, ...rest } = state.jobs;
    return { jobs: rest };
  });

export const dismissStopped = (id: string) => changeJob(id, (job) => ({ ...job, stopped: false }));

// The project session this page is in: it grows each time the workspace
// of an open project goes away. A request made in one session whose reply
// comes in a later one belongs to a project that has closed.
let session = 0;
export const projectSession = () => session;

// The jobs of closed sessions, by id, the newest kept. The event stream
// and the replies of requests travel apart: what they tell of these jobs
// after the close is dropped.
const CLOSED_JOBS_KEPT = 1_024;
const closedJobs = new Set<string>();
function noteClosedJob(id: string) {
  closedJobs.delete(id);
  closedJobs.add(id);
  if (closedJobs.size > CLOSED_JOBS_KEPT) closedJobs.delete(closedJobs.values().next().value!);
}
export const isClosedJob = (id: string) => closedJobs.has(id);

// The engines of the pipelines this page started, by operation id: the
// overlay names the engine a step runs (progress reports only its kind).
// A start asked for in a session that has closed since is a closed job,
// and the card its start made, told before this reply, goes.
const startedSteps = new Map<string, string[]>();
export function noteJobSteps(id: string, steps: string[], askedIn = session) {
  if (askedIn === session) return void startedSteps.set(id, steps);
  noteClosedJob(id);
  dropJob(id);
}

// A project's jobs end with it (its close stops them and waits for them):
// once it is closed, its cards, "Stopped" ones included, are forgotten, and
// nothing told of them later shows, so that they do not come back when a
// project opens. So are the downloads they waited on, whose ends the server
// may tell only after the close: a download that goes on reports again
// within a percent of its size.
export function forgetJobs() {
  for (const id of [...Object.keys(useJobs.getState().jobs), ...startedSteps.keys()]) noteClosedJob(id);
  startedSteps.clear();
  session++;
  useJobs.setState({ jobs: {} });
  useDownloads.setState({ downloads: {} });
}

// The jobs the overlay shows: running, queued, and stopped ones not yet dismissed.
export const shownJobs = (jobs: Record<string, Job>): Job[] =>
  Object.values(jobs).filter((job) => job.status === "running" || job.status === "queued" || job.stopped);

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
