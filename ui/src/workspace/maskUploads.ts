// Mask uploads: one ordered chain per page, for the brush layer and the
// segmentation mask alike; repair strokes go one at a time, whatever their page. A canvas sends its whole mask after each stroke,
// so a stroke queued behind an upload that failed (or was stopped) carries
// pixels the server never got: it is dropped, and the canvas repaints from
// the stored mask.
//
// A repair stroke (a segment mask with a region) is a job like any other:
// it shows as queued while the strokes before it are on their way, then as
// running under the operation id this page gave its upload, and Stop ends
// it in either state.
import i18n from "i18next";
import { create } from "zustand";
import { api } from "../api/client";
import { ApiError, messageOf } from "../api/fetchApi";
import { hubSilence, hubSilenceText, modelRefusal, modelRefusalText } from "../api/errorText";
import { showError, useEditorUi } from "../state/editorUi";
import { changeJob, dropJob, noteJobSteps, projectSession, putJob, useJobs } from "../state/jobs";
import { currentScene, invalidateScene } from "../scene/sceneQuery";
import { pageNumbersOf } from "../panels/operationsText";

export type MaskRole = "segment" | "brushInpaint";

export interface MaskUpload {
  pageId: string;
  role: MaskRole;
  png: Blob;
  // The segment mask names the stroke's region and the inpainter to run there.
  region?: { pipeline: string; x: number; y: number; width: number; height: number };
}

export const maskKey = (pageId: string, role: MaskRole) => `${pageId}:${role}`;

interface MaskUploadState {
  // Uploads queued or running, per page and role.
  pending: Record<string, number>;
  // Grows with every failed upload: the canvas repaints from the stored mask.
  failures: Record<string, number>;
  // The blob each canvas holds since its last successful upload.
  stored: Record<string, string>;
}

export const useMaskUploads = create<MaskUploadState>()(() => ({ pending: {}, failures: {}, stored: {} }));

const chains = new Map<string, Promise<unknown>>();

// A repair stroke's request stays open for its whole inpaint, a model
// download included, and a browser opens at most six connections to one
// address (the event stream takes one). So the page sends one repair at a
// time, whatever its page: reads, edits and Stop always find a connection.
const REPAIRS_AT_ONCE = 1;
let repairsOnTheirWay = 0;
const repairsWaiting: Array<() => void> = [];

// Resolves with the release of a repair's turn once it is this one's.
async function repairTurn(): Promise<() => void> {
  if (repairsOnTheirWay < REPAIRS_AT_ONCE) repairsOnTheirWay++;
  else await new Promise<void>((resolve) => repairsWaiting.push(resolve));
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const next = repairsWaiting.shift();
    if (next) next();  // the turn passes on as it is
    else repairsOnTheirWay--;
  };
}

function bump(field: "pending" | "failures", key: string, by: number) {
  useMaskUploads.setState((s) => ({ [field]: { ...s[field], [key]: (s[field][key] ?? 0) + by } }));
}

// The server refuses a stroke on a page that lacks a mask its inpainter
// needs with 409 "no Bubble mask on page: run detection on this page
// first", and one past the strokes it lets wait at once with 429.
const MISSING_MASK = /^no (Segment|Bubble) mask on page/;
// A model that could not be fetched answers 502 with the download's error
// chain; the reason is what follows the file's name.
const MODEL_DOWNLOAD_FAILED = /failed to (?:download|fetch HF metadata for) [^:]*: (.+)$/;

// What the user is told of a refused upload: one sentence saying what the
// page lacks and how to get it, that too many repairs run at once, or that
// the hub refused the model (and why, in its words), that the hub gave no
// answer, or that the model could not be downloaded and why; else
// "mask PUT failed: 500: …", the status, then the server's own words when
// it gave any.
export function failedUploadText(role: MaskRole, error: unknown): string {
  if (error instanceof ApiError && error.status === 409) {
    const missing = MISSING_MASK.exec(error.message)?.[1];
    if (missing === "Bubble") return i18n.t("errors.strokeNeedsBubbleMask");
    if (missing === "Segment") return i18n.t("errors.strokeNeedsSegmentMask");
  }
  if (error instanceof ApiError && error.status === 429) return i18n.t("errors.strokeBusy");
  if (error instanceof ApiError && (error.status === 502 || error.status === 503)) {
    // Refused by the hub: painting again would not help, whatever the connection.
    const refusal = modelRefusal(error.message);
    if (refusal) return modelRefusalText(refusal);
    const silence = hubSilence(error.message);
    if (silence) return hubSilenceText(silence, "stroke");
    const reason = MODEL_DOWNLOAD_FAILED.exec(error.message)?.[1];
    if (reason) return i18n.t("errors.strokeModelDownloadFailed", { reason, interpolation: { escapeValue: false } });
  }
  const head = `${role === "segment" ? "mask" : "brush"} PUT failed: `;
  if (!(error instanceof ApiError)) return head + messageOf(error);
  const said = error.message && error.message !== `HTTP ${error.status}` ? `: ${error.message}` : "";
  return `${head}${error.status}${said}`;
}

// The repair stroke's job, queued until its turn.
function queueRepairJob(pipeline: string, pageId: string): string {
  const id = crypto.randomUUID();
  noteJobSteps(id, [pipeline]);
  const pageNumber = pageNumbersOf(currentScene()?.pages)(pageId);
  putJob({
    id,
    kind: "pipeline",
    status: "queued",
    warnings: [],
    origin: "repairBrush",
    ...(pageNumber ? { pageNumber } : {}),
  });
  return id;
}

const endStopped = (id: string) => changeJob(id, (job) => ({ ...job, status: "cancelled", stopped: true }));

// Stop on a repair stroke: one still queued never goes out (nor do the
// strokes queued after it, which carry its pixels); one on its way is
// stopped on the server, now or as soon as the server has registered it.
export function stopRepairJob(id: string) {
  const job = useJobs.getState().jobs[id];
  if (!job) return;
  changeJob(id, (j) => ({ ...j, stopRequested: true }));
  if (job.status === "queued") endStopped(id);
  if (job.status === "running") void api.cancelOperation(id).catch((error) => showError(messageOf(error)));
}

// Queues an upload behind the page's earlier ones. Resolves true once the
// server has the mask, false when it failed, was stopped or was dropped.
// One whose project closed before it went out is dropped, and one refused
// after the close says nothing: the close stopped it, and the project
// opened next, the same one perhaps, is not told of it.
export function uploadMask(upload: MaskUpload): Promise<boolean> {
  const key = maskKey(upload.pageId, upload.role);
  const failuresAtQueue = useMaskUploads.getState().failures[key] ?? 0;
  const session = projectSession();
  const closed = () => projectSession() !== session;
  const jobId = upload.region ? queueRepairJob(upload.region.pipeline, upload.pageId) : undefined;
  bump("pending", key, 1);
  const previous = chains.get(upload.pageId) ?? Promise.resolve();
  const run = previous.then(async () => {
    // Built on a canvas that held a stroke the server refused, or stopped.
    const stale = () => (useMaskUploads.getState().failures[key] ?? 0) !== failuresAtQueue;
    const release =
      jobId && !stale() && !closed() && !useJobs.getState().jobs[jobId]?.stopRequested ? await repairTurn() : undefined;
    try {
      if (closed()) {
        bump("failures", key, 1);
        return false;
      }
      // A stroke dropped because one before it did not reach the server.
      if (stale()) {
        if (jobId) dropJob(jobId);
        return false;
      }
      if (jobId) {
        if (useJobs.getState().jobs[jobId]?.stopRequested) {
          bump("failures", key, 1);
          return false;
        }
        // Inpainting, as the server will report once it has the stroke.
        changeJob(jobId, (job) => ({ ...job, status: "running", startedAt: Date.now(), progress: { jobId, step: "inpaint" } }));
      }
      const reply = (await api.putMask(upload.pageId, upload.role, upload.png, upload.region, jobId)) as
        | { blob?: string }
        | undefined;
      if (reply?.blob) useMaskUploads.setState((s) => ({ stored: { ...s.stored, [key]: reply.blob! } }));
      const ui = useEditorUi.getState();
      if (upload.role === "brushInpaint") ui.set({ showBrushLayer: true });
      else ui.set({ showInpaintedImage: true });
      return true;
    } catch (error) {
      bump("failures", key, 1);
      if (closed()) return false;
      // A stopped stroke says so on its card, not as an error.
      const stopped = jobId && error instanceof ApiError && error.status === 409 && useJobs.getState().jobs[jobId]?.stopRequested;
      if (stopped) endStopped(jobId);
      else showError(failedUploadText(upload.role, error));
      if (jobId && !stopped) changeJob(jobId, (job) => (job.status === "running" ? { ...job, status: "failed" } : job));
      return false;
    } finally {
      release?.();
      bump("pending", key, -1);
      await invalidateScene().catch(() => undefined);
    }
  });
  chains.set(upload.pageId, run);
  void run.finally(() => {
    if (chains.get(upload.pageId) === run) chains.delete(upload.pageId);
  });
  return run;
}
