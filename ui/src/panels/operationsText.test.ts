import { describe, expect, test } from "vitest";
import en from "../locales/en-US.json";
import type { Job } from "../state/jobs";
import {
  activeDownloads,
  downloadPercent,
  formatElapsed,
  jobLine,
  jobPercent,
  jobTitle,
  stepEngineName,
  warningDetail,
  warningHead,
} from "./operationsText";

// The English table with {{name}} filled in, as i18next would.
const t = (key: string, options: Record<string, unknown> = {}) => {
  const text = key.split(".").reduce<unknown>((node, part) => (node as Record<string, unknown>)[part], en) as string;
  return text.replace(/\{\{(\w+)\}\}/g, (_, name) => String(options[name]));
};
const job = (change: Partial<Job>): Job => ({ id: "j", kind: "pipeline", status: "running", warnings: [], ...change });
const warning = (stepId: string, pageIndex: number, totalPages: number) =>
  ({ stepId, pageIndex, totalPages, message: "engine failed" }) as unknown as Job["warnings"][number];

describe("operations overlay texts", () => {
  test("the job line: image counter only past one page, then the step", () => {
    const rows: Array<[Job["progress"] | undefined, string]> = [
      [undefined, "Please wait while we finish up."],
      [{ totalPages: 1, currentPage: 0, step: "ocr" } as Job["progress"], "OCR"],
      [{ totalPages: 2, currentPage: 1, step: "detect" } as Job["progress"], "Image 2 / 2 · Detect"],
      [{ totalPages: 3, currentPage: 0 } as Job["progress"], "Image 1 / 3"],
    ];
    for (const [progress, text] of rows) expect(jobLine(job({ progress }), t)).toBe(text);
  });

  test("a long step names its engine and how long the job has run", () => {
    const catalog = {
      detectors: [{ id: "comic-text-detector", name: "Comic Text Detector" }, { id: "pp-doclayout-v3", name: "PP-DocLayout V3" }],
      segmenters: [{ id: "comic-text-detector", name: "Comic Text Detector" }],
      bubbleSegmenters: [{ id: "speech-bubble-segmentation", name: "Speech Bubble Segmentation" }],
      inpainters: [{ id: "aot-inpainting", name: "AOT Inpainting" }, { id: "lama-manga", name: "Lama Manga" }],
      renderers: [{ id: "velumi-renderer" }],
    };
    const rows: Array<[string | undefined, string[] | undefined, string | null]> = [
      ["inpaint", ["comic-text-detector", "lama-manga", "velumi-renderer"], "Lama Manga"],
      ["render", ["velumi-renderer"], "velumi-renderer"], // no display name: its id
      ["detect", ["comic-text-detector"], "Comic Text Detector"], // listed twice, one engine
      ["detect", ["pp-doclayout-v3", "speech-bubble-segmentation"], null], // which of two is unknown
      ["ocr", ["lama-manga"], null],
      ["inpaint", undefined, null], // a job this page did not start
      [undefined, ["lama-manga"], null],
    ];
    for (const [step, steps, name] of rows) expect(stepEngineName(step, steps, catalog), `${step} ${steps}`).toBe(name);
    const progress = { totalPages: 3, currentPage: 1, step: "inpaint" } as Job["progress"];
    expect(jobLine(job({ progress }), t, "Lama Manga")).toBe("Image 2 / 3 · Inpaint (Lama Manga)");

    const times: Array<[number, string]> = [
      [0, "0:00"],
      [7_999, "0:07"],
      [750_000, "12:30"],
      [3_723_000, "1:02:03"],
      [-5, "0:00"],
    ];
    for (const [ms, text] of times) expect(formatElapsed(ms)).toBe(text);
    expect(t("operations.elapsed", { time: "1:05" })).toBe("1:05 elapsed");
  });

  test("the bar: rounded, clamped, indeterminate when unknown", () => {
    expect(jobPercent(job({ progress: { overallPercent: 42.6 } as Job["progress"] }))).toBe(43);
    expect(jobPercent(job({ progress: { overallPercent: 130 } as Job["progress"] }))).toBe(100);
    expect(jobPercent(job({ progress: { overallPercent: -3 } as Job["progress"] }))).toBe(0);
    expect(jobPercent(job({}))).toBeNull();
  });

  test("warnings: one, or the count, with the last one's step and image", () => {
    expect(warningHead(job({}), t)).toBeNull();
    expect(warningHead(job({ warnings: [warning("ocr", 0, 1)] }), t)).toBe("1 step failed, continuing");
    const two = job({ warnings: [warning("ocr", 0, 3), warning("inpaint", 2, 3)] });
    expect(warningHead(two, t)).toBe("2 steps failed, continuing");
    expect(warningDetail(two, t)).toBe("inpaint · Image 3 / 3");
    // A step's note of blocks it left as edited is no failed step.
    const kept = { jobId: "j", stepId: "llm", pageIndex: 1, totalPages: 3, message: "2 blocks were edited while the job ran and were left as edited" };
    expect(warningHead(job({ warnings: [kept] }), t)).toBe("Your edits were kept");
    expect(warningHead(job({ warnings: [warning("ocr", 0, 3), kept] }), t)).toBe("1 step failed, continuing");
  });

  test("downloads: only started or running ones, their share of the total", () => {
    const downloads = {
      a: { id: "a", filename: "a", downloaded: 512, total: 2048, status: { status: "downloading" } },
      b: { id: "b", filename: "b", downloaded: 10, total: 10, status: { status: "completed" } },
      c: { id: "c", filename: "c", downloaded: 0, total: null, status: "started" },
    } as unknown as Parameters<typeof activeDownloads>[0];
    expect(activeDownloads(downloads).map((d) => d.id)).toEqual(["a", "c"]);
    expect(downloadPercent(downloads.a)).toBe(25);
    expect(downloadPercent(downloads.c)).toBeNull();
  });
});

describe("a job card's title", () => {
  const job = (change: Partial<Job>): Job => ({ id: "j", kind: "pipeline", status: "running", warnings: [], ...change });
  test.each([
    ["a repair stroke names its page", job({ origin: "repairBrush", pageNumber: 3 }), "Repair brush · page 3"],
    ["a stroke whose page was not found", job({ origin: "repairBrush" }), "Repair brush"],
    ["a processing run", job({}), "Processing current image"],
  ])("%s", (_name, card, title) => {
    expect(jobTitle(card, t)).toBe(title);
  });
});
