// Closing the open project: the server stops its running jobs and answers
// once they have ended, which can take a few seconds; meanwhile the window
// says what it waits for.
import { create } from "zustand";
import { changeJob, useJobs } from "../state/jobs";
import { stopRepairJob } from "../workspace/maskUploads";

// The running jobs a close in progress is stopping; 0 when none is.
export const useProjectClosing = create<{ stopping: number }>()(() => ({ stopping: 0 }));

// Runs `close` (a request that closes the open project). Repair strokes
// still queued on this page are stopped first: the project they were for
// is going. The close stops the running ones, which then end as stopped,
// not as failed uploads.
export async function whileClosingProject<T>(close: () => Promise<T>): Promise<T> {
  const jobs = Object.values(useJobs.getState().jobs);
  for (const job of jobs) {
    if (job.status === "queued") stopRepairJob(job.id);
    else if (job.status === "running" && job.origin === "repairBrush") changeJob(job.id, (j) => ({ ...j, stopRequested: true }));
  }
  useProjectClosing.setState({ stopping: jobs.filter((job) => job.status === "running").length });
  try {
    return await close();
  } finally {
    useProjectClosing.setState({ stopping: 0 });
  }
}
