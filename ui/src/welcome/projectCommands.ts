// The file commands of a project: page import, exports, closing.
import { unzipSync } from "fflate";
import i18n from "i18next";
import { api, getExportCurrentProjectUrl } from "../api/client";
import { ApiError, errorMessage, messageOf } from "../api/fetchApi";
import { queryClient, PROJECTS_KEY, SCENE_KEY } from "../api/queryClient";
import { notePairedHistorySteps } from "../scene/actions";
import type { ExportFormat } from "../api/types";
import { showError, showNotice } from "../state/editorUi";
import { usePreferences } from "../state/preferences";
import { useSelection } from "../state/selection";
import { currentScene, invalidateScene, type SceneState } from "../scene/sceneQuery";
import { pickImageFiles, pickImageFolder, saveBlob, shell } from "../shell/bridge";
import { confirm } from "../ui/confirm";
import { whileClosingProject } from "./projectClosing";
import {
  contentDispositionName,
  droppedLeftOutNotice,
  fallbackExportName,
  folderPagePaths,
  isPageImageName,
  leftOutNotice,
  PAGES_LEFT_OUT_HEADER,
  safeZipEntryPath,
} from "./projectFiles";

const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options);

// Importing replaces every page: asked before the picker opens when the
// project has pages (the answer's click lets the browser open its picker).
// The server records the replacement as one history step.
async function mayReplacePages(): Promise<boolean> {
  const scene = currentScene();
  const count = scene ? Object.keys(scene.pages).length : 0;
  if (count === 0) return true;
  return confirm({
    title: t("menu.replacePagesTitle"),
    description: t("menu.replacePagesDescription", { count }),
    confirmLabel: t("menu.replacePagesConfirm"),
    destructive: true,
  });
}

// False when the import failed (and said so).
async function sendPages(files: File[] | null, paths: string[] | null): Promise<boolean> {
  if ((files?.length ?? 0) === 0 && (paths?.length ?? 0) === 0) return true;
  const hadPages = Object.keys(currentScene()?.pages ?? {}).length > 0;
  let replaced = false;
  try {
    if (paths) {
      await api.createPagesFromPaths(paths, true);
    } else if (files) {
      const form = new FormData();
      for (const file of files) form.append("file", file, file.name);
      form.append("replace", "true");
      await api.createPages(form);
    }
    replaced = hadPages;
    useSelection.getState().setPage(null);
  } catch (error) {
    showError(t("errors.importPagesFailed", { message: messageOf(error) }));
    return false;
  } finally {
    await invalidateScene();
  }
  const epoch = (queryClient.getQueryData(SCENE_KEY) as SceneState | undefined)?.epoch;
  if (replaced && epoch !== undefined) notePairedHistorySteps(epoch);
  return true;
}

export async function importPageFiles() {
  const bridge = shell();
  try {
    if (!(await mayReplacePages())) return;
    if (bridge) {
      const paths = await bridge.openDialog({
        multiple: true,
        directory: false,
        filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "webp"] }],
      });
      return sendPages(null, paths ?? []);
    }
    return sendPages(await pickImageFiles(), null);
  } catch (error) {
    showError(t("errors.importPagesFailed", { message: messageOf(error) }));
  }
}

export async function importPageFolder() {
  const bridge = shell();
  try {
    if (!(await mayReplacePages())) return;
    if (bridge) {
      const chosen = await bridge.openDialog({ multiple: false, directory: true });
      if (!chosen || chosen.length === 0) return;
      const folder = chosen[0];
      return sendPages(null, folderPagePaths(folder, await bridge.readDir(folder)));
    }
    return sendPages(await pickImageFolder(), null);
  } catch (error) {
    showError(t("errors.importPagesFailed", { message: messageOf(error) }));
  }
}

// Files dropped onto the desktop window: their page images replace the
// pages, as an import from the dialog does.
// A drop past the shell's limit says, once its pages are in, how many
// files it left out.
export async function importDroppedPages(paths: string[], leftOut = 0) {
  const images = paths.filter(isPageImageName);
  if (images.length === 0) return showError(t("errors.noDroppedPageImages"));
  try {
    if (!(await mayReplacePages())) return;
    if ((await sendPages(null, images)) === false) return;
    const notice = droppedLeftOutNotice(leftOut, t);
    if (notice) showNotice(notice.title, notice.message);
  } catch (error) {
    showError(t("errors.importPagesFailed", { message: messageOf(error) }));
  }
}

export interface ExportChoice {
  format: ExportFormat;
  currentPageOnly: boolean;
}

export const EXPORTS = {
  saveAs: { format: "vlm", currentPageOnly: false, extension: "vlm" },
  export: { format: "rendered", currentPageOnly: true, extension: "zip" },
  exportPsd: { format: "psd", currentPageOnly: true, extension: "zip" },
  exportAllInpainted: { format: "inpainted", currentPageOnly: false, extension: "zip" },
  exportAllRendered: { format: "rendered", currentPageOnly: false, extension: "zip" },
} as const;

export type ExportCommand = keyof typeof EXPORTS;

// Writes every entry of a zip below `folder`; names that would leave it are refused.
async function unpackInto(folder: string, zip: Uint8Array) {
  const bridge = shell()!;
  const entries = unzipSync(zip);
  const refused: string[] = [];
  for (const [name, bytes] of Object.entries(entries)) {
    if (name.endsWith("/")) continue;
    const relative = safeZipEntryPath(name);
    if (!relative) {
      refused.push(name);
      continue;
    }
    const target = `${folder.replace(/[\\/]+$/, "")}/${relative}`;
    const parent = target.slice(0, target.lastIndexOf("/"));
    await bridge.mkdir(parent).catch(() => undefined);
    await bridge.writeFile(target, bytes);
  }
  if (refused.length > 0) throw new Error(t("errors.unsafeZipEntries", { names: refused.join(", ") }));
}

export async function exportProject(command: ExportCommand) {
  const choice = EXPORTS[command];
  const pageId = useSelection.getState().pageId;
  const defaultFont = usePreferences.getState().defaultFont;
  const body: Record<string, unknown> = { format: choice.format };
  if (choice.currentPageOnly) {
    if (!pageId) return;
    body.pages = [pageId];
  }
  if (defaultFont) body.defaultFont = defaultFont;
  try {
    const response = await fetch(getExportCurrentProjectUrl(), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!response.ok) {
      const text = await response.text();
      let parsed: unknown = text;
      try {
        parsed = JSON.parse(text);
      } catch {
        // kept as text
      }
      throw new ApiError(response.status, errorMessage(response.status, response.statusText, parsed), parsed);
    }
    const blob = await response.blob();
    const total = Array.isArray(body.pages) ? body.pages.length : Object.keys(currentScene()?.pages ?? {}).length;
    const leftOut = leftOutNotice(choice.format, response.headers.get(PAGES_LEFT_OUT_HEADER), total, t);
    const name =
      contentDispositionName(response.headers.get("content-disposition")) ??
      fallbackExportName(currentScene()?.project.name, choice.extension);
    const bridge = shell();
    if (bridge) {
      if (blob.type === "application/zip" && choice.format !== "vlm") {
        const chosen = await bridge.openDialog({ multiple: false, directory: true });
        if (!chosen || chosen.length === 0) return;
        await unpackInto(chosen[0], new Uint8Array(await blob.arrayBuffer()));
      } else {
        const path = await bridge.saveDialog({ defaultPath: name });
        if (path) await bridge.writeFile(path, new Uint8Array(await blob.arrayBuffer()));
      }
    } else {
      await saveBlob(blob, name);
    }
    if (leftOut) showNotice(t("menu.exportNoticeTitle"), leftOut);
  } catch (error) {
    console.error("Export failed:", error);
    showError(t("errors.exportFailed", { message: messageOf(error) }));
  }
}

export async function closeProject() {
  try {
    await whileClosingProject(api.deleteCurrentProject);
  } catch (error) {
    showError(messageOf(error));
  }
  useSelection.getState().reset();
  await invalidateScene();
  await queryClient.invalidateQueries({ queryKey: PROJECTS_KEY });
}
