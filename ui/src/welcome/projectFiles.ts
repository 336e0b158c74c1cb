// Pure rules of the project-file commands: names of exports, folder listings,
// zip entries written below a chosen folder.

const IMAGE_EXTENSION = /\.(png|jpe?g|webp)$/i;

export const isPageImageName = (name: string) => IMAGE_EXTENSION.test(name);

// Paths of a folder's page images, sorted by UTF-16 code units.
export function folderPagePaths(folder: string, entries: Array<{ name: string; isFile: boolean }>): string[] {
  const base = folder.replace(/[\\/]+$/, "");
  return entries
    .filter((entry) => entry.isFile && isPageImageName(entry.name))
    .map((entry) => `${base}/${entry.name}`)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

// The file name a Content-Disposition header gives, if any.
export function contentDispositionName(header: string | null): string | null {
  if (!header) return null;
  const decode = (text: string) => {
    try {
      return decodeURIComponent(text);
    } catch {
      return text;
    }
  };
  const star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(header);
  if (star) return decode(star[1].trim());
  const quoted = /filename\s*=\s*"([^"]*)"/i.exec(header);
  if (quoted) return decode(quoted[1].trim());
  const plain = /filename\s*=\s*([^;]+)/i.exec(header);
  if (plain) return decode(plain[1].trim());
  return null;
}

// The suggested name when the server gives none: the project's name made
// safe for a file system, then the extension.
export function fallbackExportName(projectName: string | undefined, extension: string): string {
  const cleaned = (projectName ?? "")
    .trim()
    .replace(/[\\/:*?"<>|]+/g, "_")
    .replace(/\s+/g, " ");
  return `${cleaned || "velumi-export"}.${extension}`;
}

// The relative path a zip entry may be written to below the chosen folder,
// or null for a name that would leave it (parent segments, absolute paths,
// drive letters). Backslashes count as separators.
export function safeZipEntryPath(name: string): string | null {
  const path = name.replace(/\\/g, "/");
  if (path.startsWith("/") || /^[A-Za-z]:/.test(path)) return null;
  const parts = path.split("/").filter((part) => part !== "" && part !== ".");
  if (parts.length === 0 || parts.some((part) => part === ".." || part.includes(":") || part.includes("\0"))) return null;
  return parts.join("/");
}

// The pages a "rendered" or "inpainted" export left out for want of that
// image, by their numbers in the selection ("2,3,4").
export const PAGES_LEFT_OUT_HEADER = "Velumi-Pages-Left-Out";

type Translate = (key: string, options?: Record<string, unknown>) => string;

// "Exported 1 of 4 pages. Left out: pages 2, 3, 4, not rendered yet.", or
// null when the export left nothing out. `total`: the pages selected.
export function leftOutNotice(format: string, header: string | null, total: number, t: Translate): string | null {
  if (format !== "rendered" && format !== "inpainted") return null;
  const numbers = (header ?? "")
    .split(",")
    .map((part) => part.trim())
    .filter((part) => /^\d+$/.test(part));
  if (numbers.length === 0) return null;
  const key = format === "rendered" ? "menu.exportLeftOutRendered" : "menu.exportLeftOutInpainted";
  return t(key, { count: numbers.length, pages: numbers.join(", "), exported: Math.max(0, total - numbers.length), total });
}

// The most paths the desktop shell reports of one drop (the rest it counts).
export const MAX_DROPPED_PATHS = 4096;

// What the page says of a drop whose files past the shell's limit were left
// out, or null when none were.
export function droppedLeftOutNotice(leftOut: number | undefined, t: Translate): { title: string; message: string } | null {
  if (!leftOut || leftOut <= 0) return null;
  return {
    title: t("errors.droppedFilesLeftOutTitle"),
    message: t("errors.droppedFilesLeftOut", { count: leftOut, limit: MAX_DROPPED_PATHS }),
  };
}
