import i18n from "i18next";
import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { TABLES } from "../locales/tables";
import { useEditorUi } from "../state/editorUi";
import { changeJob, dismissStopped, forgetJobs, noteJobSteps, putJob, shownJobs, useJobs } from "../state/jobs";
import { jobTitle, pageNumbersOf } from "../panels/operationsText";
import { handleEvent } from "./handlers";

afterEach(() => {
  vi.restoreAllMocks();
  useJobs.setState({ jobs: {} });
  useEditorUi.getState().clearError();
});

describe("a job's end as the overlay shows it", () => {
  // A job this page saw running, then its end.
  function ended(status: string, origin?: "repairBrush") {
    vi.spyOn(globalThis, "fetch").mockResolvedValue(new Response("{}", { status: 404 }));
    handleEvent({ event: "jobStarted", id: "j", kind: "pipeline" });
    if (origin) useJobs.setState((s) => ({ jobs: { ...s.jobs, j: { ...s.jobs.j, origin } } }));
    handleEvent({ event: "jobFinished", id: "j", status, error: status === "failed" ? "boom" : undefined });
    return { shown: shownJobs(useJobs.getState().jobs).map((job) => job.id), error: useEditorUi.getState().error?.message };
  }

  test.each([
    ["a Stop shows Stopped until dismissed", "cancelled", undefined, ["j"], undefined],
    ["a completed job leaves", "completed", undefined, [], undefined],
    ["a failure is told as an error", "failed", undefined, [], "boom"],
    ["a repair stroke's failure is told by its upload instead", "failed", "repairBrush" as const, [], undefined],
  ])("%s", (_name, status, origin, shown, error) => {
    expect(ended(status, origin)).toEqual({ shown, error });
  });

  test("a snapshot keeps what this page knew: its queued strokes and the Stopped cards", () => {
    putJob({ id: "q", kind: "pipeline", status: "queued", warnings: [], origin: "repairBrush" });
    putJob({ id: "s", kind: "pipeline", status: "running", warnings: [] });
    handleEvent({ event: "snapshot", jobs: [{ id: "s", kind: "pipeline", status: "cancelled" }, { id: "old", kind: "pipeline", status: "cancelled" }], downloads: [] });
    // A job that ended before this page saw it running shows nothing.
    expect(shownJobs(useJobs.getState().jobs).map((job) => [job.id, job.status])).toEqual([
      ["q", "queued"],
      ["s", "cancelled"],
    ]);
  });

  // A stopped repair stroke is told twice: by its upload's 409 reply and by
  // the stream's jobFinished, in either order (they travel apart).
  test.each([
    ["the stream's end, then the reply", ["stream", "reply"]],
    ["the reply, then the stream's end", ["reply", "stream"]],
  ])("a stopped stroke shows Stopped whichever comes first: %s", (_name, order) => {
    putJob({ id: "r", kind: "pipeline", status: "running", warnings: [], origin: "repairBrush", stopRequested: true });
    for (const told of order) {
      if (told === "stream") handleEvent({ event: "jobFinished", id: "r", status: "cancelled" });
      // What the upload makes of its 409 after a Stop.
      else changeJob("r", (job) => ({ ...job, status: "cancelled", stopped: true }));
    }
    expect(shownJobs(useJobs.getState().jobs).map((job) => [job.id, job.status])).toEqual([["r", "cancelled"]]);
    // Dismissed, it stays gone when the other word comes late.
    dismissStopped("r");
    handleEvent({ event: "jobFinished", id: "r", status: "cancelled" });
    expect(shownJobs(useJobs.getState().jobs)).toEqual([]);
  });

  test("a closed project's cards stay gone, whether its jobs' ends came before the close or after", () => {
    vi.spyOn(globalThis, "fetch").mockResolvedValue(new Response("{}", { status: 404 }));
    for (const id of ["early", "late"]) handleEvent({ event: "jobStarted", id, kind: "pipeline" });
    handleEvent({ event: "jobFinished", id: "early", status: "cancelled" });
    expect(shownJobs(useJobs.getState().jobs).map((job) => [job.id, job.status])).toEqual([
      ["early", "cancelled"],
      ["late", "running"],
    ]);
    forgetJobs();
    handleEvent({ event: "jobFinished", id: "late", status: "cancelled" });
    // A reconnection's snapshot still lists them, ended.
    handleEvent({ event: "snapshot", jobs: [{ id: "early", kind: "pipeline", status: "cancelled" }, { id: "late", kind: "pipeline", status: "cancelled" }], downloads: [] });
    expect(shownJobs(useJobs.getState().jobs)).toEqual([]);
  });
});

describe("a step's warnings at the job's end", () => {
  beforeAll(async () => {
    await i18n.init({ lng: "en-US", resources: { "en-US": { translation: TABLES["en-US"] } }, showSupportNotice: false });
  });
  // Each failure ends with the page's steps having stopped: a balloon step
  // whose model did not come leaves the page without its text blocks.
  const stopped = " The page's processing stopped there: its later steps did not run.";
  test.each([
    ["no Segment mask on page", "This page has no text mask yet: run Detect on it first, then run this step again." + stopped],
    ["no Bubble mask on page", "This page has no bubble mask yet: run Detect on it first, then run this step again." + stopped],
    ["run engine: out of memory", "run engine: out of memory" + stopped],
    ["failed to fetch HF metadata for `org/m/m.bin`: `http://h/org/m/resolve/main/m.bin` answered 404",
      "The model hub does not have org/m (m.bin) (HTTP 404): it may have been removed or renamed." + stopped],
    ["run step `speech-bubble-segmentation`: failed to fetch HF metadata for `org/bubble/bubble.safetensors`: " +
      "the model hub could not be reached: the request to `http://h/x` failed: Empty reply from server",
      "The model org/bubble (bubble.safetensors) could not be downloaded: the model hub could not be reached. " +
      "Check the connection, then try again." + stopped],
    ["engine `paddle-ocr-vl-1.6` is not available: the multimodal library (libmtmd) is not available: " +
      "failed to load `libmtmd.so`: `libmtmd.so` is in none of the runtime library directories",
      "The OCR engine paddle-ocr-vl-1.6 cannot run: the runtime lacks its multimodal library (libmtmd). " +
      "Choose another OCR engine in Settings › Engines › OCR." + stopped],
  ])("%s", (message, shown) => {
    vi.spyOn(globalThis, "fetch").mockResolvedValue(new Response("{}", { status: 404 }));
    handleEvent({ event: "jobStarted", id: "w", kind: "pipeline" });
    handleEvent({ event: "jobWarning", jobId: "w", message, stepId: "lama-manga" });
    handleEvent({ event: "jobFinished", id: "w", status: "completed_with_errors", error: "1 step(s) failed" });
    expect(useEditorUi.getState().error?.message).toBe(shown);
  });

  // A job of one engine has no later steps to tell of; of several, the
  // failed step's page stopped.
  test.each([
    ["one engine", ["lama-manga"], "run engine: out of memory"],
    ["the same engine twice", ["lama-manga", "lama-manga"], "run engine: out of memory"],
    ["several engines", ["speech-bubble-segmentation", "comic-text-detector"], "run engine: out of memory" + stopped],
  ])("a job of %s", (_name, steps, shown) => {
    vi.spyOn(globalThis, "fetch").mockResolvedValue(new Response("{}", { status: 404 }));
    const id = `steps-${steps.join("-")}`;
    noteJobSteps(id, steps);
    handleEvent({ event: "jobStarted", id, kind: "pipeline" });
    handleEvent({ event: "jobWarning", jobId: id, message: "run engine: out of memory", stepId: steps[0] });
    handleEvent({ event: "jobFinished", id, status: "completed_with_errors", error: "1 step(s) failed" });
    expect(useEditorUi.getState().error?.message).toBe(shown);
  });

  // The server's notes of blocks a step left as the user edited them: one
  // sentence with the job's total, a notice when nothing failed.
  const note = (count: number) =>
    `${count} ${count === 1 ? "block was" : "blocks were"} edited while the job ran and ${count === 1 ? "was" : "were"} left as edited`;
  test.each([
    ["a job that went well tells the total as a notice", "completed", [note(1), note(2)],
      { message: "3 blocks were edited while the job ran and were left as edited", title: "Your edits were kept", notice: true }],
    ["one block", "completed", [note(1)],
      { message: "1 block was edited while the job ran and was left as edited", title: "Your edits were kept", notice: true }],
    ["after the failures of a job with errors", "completed_with_errors", ["run engine: out of memory", note(2)],
      { message: "run engine: out of memory" + stopped + "\n2 blocks were edited while the job ran and were left as edited" }],
    ["a Stop says nothing of them", "cancelled", [note(1)], null],
  ])("%s", (_name, status, messages, shown) => {
    vi.spyOn(globalThis, "fetch").mockResolvedValue(new Response("{}", { status: 404 }));
    handleEvent({ event: "jobStarted", id: "e", kind: "pipeline" });
    for (const message of messages) handleEvent({ event: "jobWarning", jobId: "e", message, stepId: "llm" });
    handleEvent({ event: "jobFinished", id: "e", status, error: status === "completed_with_errors" ? "1 step(s) failed" : undefined });
    const error = useEditorUi.getState().error;
    if (shown === null) expect(error).toBeNull();
    else expect(error).toMatchObject(shown);
    if (shown && !("notice" in shown)) expect(error?.notice).toBeUndefined();
  });

  test("a failed Detect or Inpaint says which model the hub refused and why", () => {
    vi.spyOn(globalThis, "fetch").mockResolvedValue(new Response("{}", { status: 404 }));
    handleEvent({ event: "jobStarted", id: "d", kind: "pipeline" });
    const error =
      "run step `comic-text-detector`: failed to fetch HF metadata for `org/ctd/ctd.safetensors`: " +
      "`http://h/org/ctd/resolve/main/ctd.safetensors` answered 403: Access to this model is restricted.";
    handleEvent({ event: "jobFinished", id: "d", status: "failed", error });
    expect(useEditorUi.getState().error).toMatchObject({
      message: "The model hub refused org/ctd (ctd.safetensors): access to this model is not granted (HTTP 403). The hub says: Access to this model is restricted.",
    });
    expect(useEditorUi.getState().error?.notice).toBeUndefined();
  });
});

describe("a job's card title from what the server tells of it", () => {
  beforeAll(async () => {
    await i18n.init({ lng: "en-US", resources: { "en-US": { translation: TABLES["en-US"] } }, showSupportNotice: false });
  });
  // Pages p1, p2, p3 in this order: p2 is the second.
  const pageNumberOf = pageNumbersOf({ p1: {}, p2: {}, p3: {} });
  const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options);
  test.each([
    ["another client's stroke", { event: "jobStarted", id: "j", kind: "pipeline", pageId: "p2", repairStroke: true }, "Repair brush · page 2"],
    [
      "a stroke that ran before a reload",
      { event: "snapshot", jobs: [{ id: "j", kind: "pipeline", status: "running", pageId: "p3", repairStroke: true }], downloads: [] },
      "Repair brush · page 3",
    ],
    ["a stroke on a page since deleted", { event: "jobStarted", id: "j", kind: "pipeline", pageId: "gone", repairStroke: true }, "Repair brush"],
    ["a run given one page", { event: "jobStarted", id: "j", kind: "pipeline", pageId: "p2" }, "Processing current image"],
    ["a start that names nothing", { event: "jobStarted", id: "j", kind: "pipeline" }, "Processing current image"],
  ])("%s", (_name, event, title) => {
    vi.spyOn(globalThis, "fetch").mockResolvedValue(new Response("{}", { status: 404 }));
    handleEvent(event);
    expect(jobTitle(useJobs.getState().jobs.j, t, pageNumberOf)).toBe(title);
  });
});
