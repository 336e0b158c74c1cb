import { describe, expect, test, vi } from "vitest";
import { createActionChain, debounceLast } from "./actionChain";

describe("history actions", () => {
  test("run one after another, each after the previous re-read, failed or not", async () => {
    const log: string[] = [];
    const reread = async () => {
      log.push("reread:start");
      await new Promise((r) => setTimeout(r, 5));
      log.push("reread:end");
    };
    const run = createActionChain(reread);
    const request = (name: string, fail = false) => async () => {
      log.push(`${name}:sent`);
      await new Promise((r) => setTimeout(r, 1));
      if (fail) throw new Error(name);
      return name;
    };
    const first = run(request("apply", true));
    const second = run(request("undo"));
    const third = run(request("redo"));
    await expect(first).rejects.toThrow("apply");
    await expect(second).resolves.toBe("undo");
    await expect(third).resolves.toBe("redo");
    expect(log).toEqual([
      "apply:sent",
      "reread:start",
      "reread:end",
      "undo:sent",
      "reread:start",
      "reread:end",
      "redo:sent",
      "reread:start",
      "reread:end",
    ]);
  });

  test("the auto-render runs once, 500 ms after the last call, with the last page", () => {
    vi.useFakeTimers();
    const calls: string[] = [];
    const queue = debounceLast<string>(500, (page) => calls.push(page));
    queue("p1");
    vi.advanceTimersByTime(300);
    queue("p2");
    vi.advanceTimersByTime(499);
    expect(calls).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(calls).toEqual(["p2"]);
    vi.useRealTimers();
  });
});
