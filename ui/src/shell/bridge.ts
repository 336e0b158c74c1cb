// The desktop shell's script bridge, and what replaces each facility in a
// plain browser (headless mode).
import { directoryOpen, fileOpen, fileSave } from "browser-fs-access";

export interface DirEntry {
  name: string;
  isFile: boolean;
}

// An update the shell's updater offers, and the events of its installation.
export interface ShellUpdate {
  version: string;
  body?: string | null;
  date?: string | null;
}
export type UpdateEvent = { event: "Started"; contentLength?: number | null } | { event: "Progress"; chunkLength: number } | { event: "Finished" };

// A file drag from another program over the desktop window, step by step.
// The window never loads a dropped file; `paths` are a drop's local files
// and folders (at most 4,096; `leftOut` counts the rest of a longer drop),
// `position` the pointer in CSS pixels of the page.
export interface DragDropEvent {
  type: "over" | "drop" | "leave";
  paths: string[];
  leftOut?: number;
  position: { x: number; y: number };
}

// What the desktop window injects as `window.velumiShell`.
export interface ShellBridge {
  platform: "macos" | "windows" | "linux";
  // Returns the function that stops listening.
  onDragDrop?(listener: (event: DragDropEvent) => void): () => void;
  openDialog(options: { multiple: boolean; directory: boolean; filters?: Array<{ name: string; extensions: string[] }> }): Promise<string[] | null>;
  saveDialog(options: { defaultPath: string }): Promise<string | null>;
  readDir(path: string): Promise<DirEntry[]>;
  readFile(path: string): Promise<Uint8Array>;
  writeFile(path: string, bytes: Uint8Array): Promise<void>;
  mkdir(path: string): Promise<void>;
  openUrl(url: string): Promise<void>;
  relaunch(): Promise<void>;
  // The signed-update facility; a shell without one leaves the update prompt idle.
  updater?: {
    check(): Promise<ShellUpdate | null>;
    download?(update: ShellUpdate, onEvent: (event: UpdateEvent) => void): Promise<void>;
    install?(update: ShellUpdate): Promise<void>;
    downloadAndInstall(update: ShellUpdate, onEvent: (event: UpdateEvent) => void): Promise<void>;
  };
  window: {
    close(): Promise<void>;
    minimize(): Promise<void>;
    toggleMaximize(): Promise<void>;
    isMaximized(): Promise<boolean>;
  };
}

declare global {
  interface Window {
    velumiShell?: ShellBridge;
  }
}

export const shell = (): ShellBridge | undefined => (typeof window === "undefined" ? undefined : window.velumiShell);
export const inDesktopShell = () => shell() !== undefined;

const IMAGE_TYPES = ["image/png", "image/jpeg", "image/webp"];
const IMAGE_EXTENSIONS = [".png", ".jpg", ".jpeg", ".webp"];

const isAbort = (error: unknown) => error instanceof DOMException && error.name === "AbortError";

// The browser pickers: a cancelled picker is an empty choice, not an error.
export async function pickImageFiles(): Promise<File[]> {
  try {
    return await fileOpen({ mimeTypes: IMAGE_TYPES, extensions: IMAGE_EXTENSIONS, multiple: true, description: "Images" });
  } catch (error) {
    if (isAbort(error)) return [];
    throw error;
  }
}

export async function pickImageFolder(): Promise<File[]> {
  try {
    const files = await directoryOpen({ recursive: false });
    return (files as Array<File | FileSystemDirectoryHandle>).filter(
      (file): file is File => file instanceof File && /\.(png|jpe?g|webp)$/i.test(file.name),
    );
  } catch (error) {
    if (isAbort(error)) return [];
    throw error;
  }
}

export async function pickArchive(): Promise<File | null> {
  try {
    return await fileOpen({ extensions: [".vlm"], mimeTypes: ["application/zip"], description: "Velumi archive" });
  } catch (error) {
    if (isAbort(error)) return null;
    throw error;
  }
}

export async function saveBlob(blob: Blob, name: string): Promise<void> {
  try {
    await fileSave(blob, { fileName: name });
  } catch (error) {
    if (!isAbort(error)) throw error;
  }
}

export function openLink(url: string) {
  const bridge = shell();
  if (bridge) return void bridge.openUrl(url);
  window.open(url, "_blank", "noopener,noreferrer");
}

export const isMacShell = () => shell()?.platform === "macos";
