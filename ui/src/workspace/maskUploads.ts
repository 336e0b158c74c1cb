// Mask uploads: one ordered chain per page, for the brush layer and the
// segmentation mask alike. A canvas sends its whole mask after each stroke,
// so a stroke queued behind an upload that failed carries pixels the server
// never got: it is dropped, and the canvas repaints from the stored mask.
import { create } from "zustand";
import { api } from "../api/client";
import { ApiError, messageOf } from "../api/fetchApi";
import { showError, useEditorUi } from "../state/editorUi";
import { invalidateScene } from "../scene/sceneQuery";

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

function bump(field: "pending" | "failures", key: string, by: number) {
  useMaskUploads.setState((s) => ({ [field]: { ...s[field], [key]: (s[field][key] ?? 0) + by } }));
}

// "mask PUT failed: 500: no Bubble mask on page": the status, then the
// server's own words when it gave any.
export function failedUploadText(role: MaskRole, error: unknown): string {
  const head = `${role === "segment" ? "mask" : "brush"} PUT failed: `;
  if (!(error instanceof ApiError)) return head + messageOf(error);
  const said = error.message && error.message !== `HTTP ${error.status}` ? `: ${error.message}` : "";
  return `${head}${error.status}${said}`;
}

// Queues an upload behind the page's earlier ones. Resolves true once the
// server has the mask, false when it failed or was dropped.
export function uploadMask(upload: MaskUpload): Promise<boolean> {
  const key = maskKey(upload.pageId, upload.role);
  const failuresAtQueue = useMaskUploads.getState().failures[key] ?? 0;
  bump("pending", key, 1);
  const previous = chains.get(upload.pageId) ?? Promise.resolve();
  const run = previous.then(async () => {
    try {
      // Built on a canvas that held a stroke the server refused.
      if ((useMaskUploads.getState().failures[key] ?? 0) !== failuresAtQueue) return false;
      const reply = (await api.putMask(upload.pageId, upload.role, upload.png, upload.region)) as
        | { blob?: string }
        | undefined;
      if (reply?.blob) useMaskUploads.setState((s) => ({ stored: { ...s.stored, [key]: reply.blob! } }));
      const ui = useEditorUi.getState();
      if (upload.role === "brushInpaint") ui.set({ showBrushLayer: true });
      else ui.set({ showInpaintedImage: true });
      return true;
    } catch (error) {
      bump("failures", key, 1);
      showError(failedUploadText(upload.role, error));
      return false;
    } finally {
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
