import { describe, expect, test } from "vitest";
import { TABLES } from "../locales/tables";
import {
  contentDispositionName,
  droppedLeftOutNotice,
  leftOutNotice,
  fallbackExportName,
  folderPagePaths,
  safeZipEntryPath,
} from "./projectFiles";
import { timeAgo } from "./timeAgo";
import { sortProjects } from "./sortProjects";

describe("time since a project changed", () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  const s = 1000;
  test("edges of each unit", () => {
    const rows: Array<[number, unknown]> = [
      [0, { unit: "now" }],
      [59 * s, { unit: "now" }],
      [60 * s, { unit: "minutes", count: 1 }],
      [59 * 60 * s + 59 * s, { unit: "minutes", count: 59 }],
      [61 * 60 * s, { unit: "hours", count: 1 }],
      [23 * 3600 * s, { unit: "hours", count: 23 }],
      [24 * 3600 * s, { unit: "days", count: 1 }],
      [29 * 86400 * s, { unit: "days", count: 29 }],
      [31 * 86400 * s, { unit: "date", date: new Date(now - 31 * 86400 * s) }],
      [-5 * s, { unit: "now" }],
    ];
    for (const [age, expected] of rows) expect(timeAgo(now - age, now), `${age / s} s`).toEqual(expected);
  });

  test("recent projects are listed newest first, a missing time counting as 0", () => {
    const sorted = sortProjects([
      { id: "a", name: "A", updatedAtMs: 5 },
      { id: "b", name: "B" },
      { id: "c", name: "C", updatedAtMs: 9 },
    ]);
    expect(sorted.map((p) => p.id)).toEqual(["c", "a", "b"]);
  });
});

describe("page import from a folder", () => {
  test("image files only, sorted by UTF-16 code units", () => {
    const entries = [
      { name: "b.PNG", isFile: true },
      { name: "a.jpg", isFile: true },
      { name: "notes.txt", isFile: true },
      { name: "sub.png", isFile: false },
      { name: "B.webp", isFile: true },
      { name: "page10.jpeg", isFile: true },
      { name: "page9.jpeg", isFile: true },
    ];
    expect(folderPagePaths("/comics/vol1/", entries)).toEqual([
      "/comics/vol1/B.webp",
      "/comics/vol1/a.jpg",
      "/comics/vol1/b.PNG",
      "/comics/vol1/page10.jpeg",
      "/comics/vol1/page9.jpeg",
    ]);
    expect(folderPagePaths("folder", [{ name: "b.PNG", isFile: true }, { name: "a.jpg", isFile: true }])).toEqual([
      "folder/a.jpg",
      "folder/b.PNG",
    ]);
  });
});

describe("export file names", () => {
  test("the name a Content-Disposition header gives", () => {
    const rows: Array<[string | null, string | null]> = [
      [null, null],
      ["attachment", null],
      ['attachment; filename="Test.vlm"', "Test.vlm"],
      ["attachment; filename=plain.zip", "plain.zip"],
      ["attachment; filename=\"a.zip\"; filename*=UTF-8''%E6%BC%AB%E7%94%BB.zip", "漫画.zip"],
      ['attachment; filename=" spaced.zip "', "spaced.zip"],
      ['attachment; filename="bad%E0%A4%A.zip"', "bad%E0%A4%A.zip"],
    ];
    for (const [header, expected] of rows) expect(contentDispositionName(header), String(header)).toBe(expected);
  });

  test("the fallback from the project's name", () => {
    const rows: Array<[string | undefined, string, string]> = [
      ["a/b: c", "zip", "a_b_ c.zip"],
      ["", "zip", "velumi-export.zip"],
      ["   ", "vlm", "velumi-export.vlm"],
      [undefined, "zip", "velumi-export.zip"],
      ['  x\\\\y*?"<>|z  ', "vlm", "x_y_z.vlm"],
      ["tab\tand\n\nlines", "zip", "tab and lines.zip"],
    ];
    for (const [name, extension, expected] of rows) expect(fallbackExportName(name, extension)).toBe(expected);
  });
});

describe("zip entries written below the chosen folder", () => {
  test("relative names pass, names that leave the folder are refused", () => {
    const rows: Array<[string, string | null]> = [
      ["page-01.png", "page-01.png"],
      ["pages/page-01.png", "pages/page-01.png"],
      ["pages\\page-02.png", "pages/page-02.png"],
      ["./a/./b.png", "a/b.png"],
      ["../evil.png", null],
      ["a/../../evil.png", null],
      ["a\\..\\evil.png", null],
      ["/etc/passwd", null],
      ["\\\\server\\share\\x.png", null],
      ["C:/Windows/x.png", null],
      ["c:evil.png", null],
      ["a/b:c.png", null],
      ["", null],
    ];
    for (const [name, expected] of rows) expect(safeZipEntryPath(name), name).toBe(expected);
  });
});

describe("what an export left out", () => {
  const t = (key: string, options?: Record<string, unknown>) => `${key} ${JSON.stringify(options)}`;
  test.each([
    ["rendered", "2,3,4", 4, 'menu.exportLeftOutRendered {"count":3,"pages":"2, 3, 4","exported":1,"total":4}'],
    ["inpainted", " 7 ", 9, 'menu.exportLeftOutInpainted {"count":1,"pages":"7","exported":8,"total":9}'],
    ["rendered", null, 4, null],
    ["rendered", "", 4, null],
    ["psd", "2", 4, null],
  ] as const)("%s with %j of %d pages", (format, header, total, text) => {
    expect(leftOutNotice(format, header, total, t)).toBe(text);
  });
});

describe("a drop past the shell's limit", () => {
  test("says how many files were left out, in the English table's words", async () => {
    const i18n = (await import("i18next")).createInstance();
    await i18n.init({ lng: "en-US", resources: { "en-US": { translation: TABLES["en-US"] } }, interpolation: { escapeValue: false } });
    const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options);
    const rows: Array<[number | undefined, string | null]> = [
      [undefined, null],
      [0, null],
      [1, "One drop takes at most 4096 files: 1 more file was left out. Add Folder imports a whole folder at once."],
      [5904, "One drop takes at most 4096 files: 5904 more files were left out. Add Folder imports a whole folder at once."],
    ];
    for (const [leftOut, message] of rows) {
      const notice = droppedLeftOutNotice(leftOut, t);
      expect(notice?.message ?? null, String(leftOut)).toBe(message);
      if (notice) expect(notice.title).toBe("Some dropped files were left out");
    }
  });
});
