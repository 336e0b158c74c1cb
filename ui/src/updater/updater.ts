// The update provider's state: the check at start, the offered update and
// its installation through the desktop shell's updater.
import { create } from "zustand";
import { shell, type ShellBridge, type ShellUpdate } from "../shell/bridge";
import { messageOf } from "../api/fetchApi";

export type UpdateStatus = "idle" | "loading" | "latest" | "outdated" | "error";
export type UpdateDialog =
  | { kind: "hidden" }
  | { kind: "prompt" }
  | { kind: "downloading"; downloaded: number; total: number | null }
  | { kind: "error"; message: string };

export interface UpdateState {
  status: UpdateStatus;
  update: ShellUpdate | null;
  dialog: UpdateDialog;
  installing: boolean;
}

export const initialUpdateState: UpdateState = { status: "idle", update: null, dialog: { kind: "hidden" }, installing: false };
export const useUpdater = create<UpdateState>()(() => ({ ...initialUpdateState }));

const updaterOf = (bridge: ShellBridge | undefined) => bridge?.updater;

export async function checkForUpdates(prompt: boolean, bridge = shell()) {
  const updater = updaterOf(bridge);
  if (!updater) return useUpdater.setState({ status: "idle", update: null });
  useUpdater.setState({ status: "loading" });
  try {
    const update = await updater.check();
    if (!update) {
      useUpdater.setState({ status: "latest", update: null, ...(prompt ? { dialog: { kind: "hidden" } } : {}) });
      return;
    }
    useUpdater.setState({ status: "outdated", update, ...(prompt ? { dialog: { kind: "prompt" } } : {}) });
  } catch (error) {
    console.warn("[updater] check failed", error);
    useUpdater.setState({ status: "error" });
  }
}

export async function installUpdate(bridge = shell()) {
  const updater = updaterOf(bridge);
  const { update, installing } = useUpdater.getState();
  if (!updater || !bridge || installing || !update) return;
  useUpdater.setState({ installing: true, dialog: { kind: "downloading", downloaded: 0, total: null } });
  try {
    await updater.downloadAndInstall(update, (event) => {
      const dialog = useUpdater.getState().dialog;
      if (dialog.kind !== "downloading") return;
      if (event.event === "Started") useUpdater.setState({ dialog: { ...dialog, total: event.contentLength ?? null } });
      else if (event.event === "Progress")
        useUpdater.setState({ dialog: { ...dialog, downloaded: dialog.downloaded + event.chunkLength } });
    });
    useUpdater.setState({ status: "latest", dialog: { kind: "hidden" } });
    await bridge.relaunch();
  } catch (error) {
    console.warn("[updater] install failed", error);
    useUpdater.setState({ status: "error", dialog: { kind: "error", message: messageOf(error) } });
  } finally {
    useUpdater.setState({ installing: false });
  }
}

export const hideUpdateDialog = () => useUpdater.setState({ dialog: { kind: "hidden" } });

// The downloading dialog's bar: min(100, downloaded / total), or none without a total.
export const downloadShare = (downloaded: number, total: number | null) =>
  total ? Math.min(100, (downloaded / total) * 100) : null;
