import { describe, expect, test } from "vitest";
import { downloadSummary } from "./StartScreen";

describe("start screen download strip", () => {
  test("sums every download and names the one in progress", () => {
    expect(downloadSummary([])).toBeNull();
    expect(
      downloadSummary([
        { id: "a", filename: "a.bin", downloaded: 50, total: 100, status: { status: "completed" } },
        { id: "b", filename: "b.bin", downloaded: 25, total: 100, status: { status: "downloading" } },
      ]),
    ).toEqual({ name: "b.bin", percent: 38 });
    expect(downloadSummary([{ id: "a", downloaded: 150, total: 100, status: "started", filename: "x" }])).toEqual({
      name: "x",
      percent: 100,
    });
    expect(downloadSummary([{ id: "a", downloaded: 5, total: null }])).toEqual({ name: null, percent: 0 });
  });
});
