import { afterEach, expect, test, vi } from "vitest";
import { useJobs } from "../state/jobs";
import { useProjectClosing, whileClosingProject } from "./projectClosing";

afterEach(() => {
  vi.restoreAllMocks();
  useJobs.setState({ jobs: {} });
});

test("a close says how many running jobs it stops until it is answered, and drops the strokes still queued", async () => {
  useJobs.setState({
    jobs: {
      detect: { id: "detect", kind: "pipeline", status: "running", warnings: [] },
      stroke: { id: "stroke", kind: "pipeline", status: "running", warnings: [], origin: "repairBrush" },
      waiting: { id: "waiting", kind: "pipeline", status: "queued", warnings: [], origin: "repairBrush" },
      done: { id: "done", kind: "pipeline", status: "completed", warnings: [] },
    },
  });
  // Stop of the running stroke is the server's business, by the close.
  const fetched = vi.spyOn(globalThis, "fetch");
  let answer!: () => void;
  const closing = whileClosingProject(() => new Promise<void>((resolve) => (answer = resolve)));
  expect(useProjectClosing.getState().stopping).toBe(2);
  expect(useJobs.getState().jobs.waiting).toMatchObject({ status: "cancelled", stopped: true });
  // The running stroke's refusal, once the close has stopped it, is no error.
  expect(useJobs.getState().jobs.stroke.stopRequested).toBe(true);
  expect(fetched).not.toHaveBeenCalled();
  answer();
  await closing;
  expect(useProjectClosing.getState().stopping).toBe(0);
});

test("a refused close clears the notice too", async () => {
  await expect(whileClosingProject(() => Promise.reject(new Error("no")))).rejects.toThrow("no");
  expect(useProjectClosing.getState().stopping).toBe(0);
});
