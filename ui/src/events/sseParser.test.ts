import { describe, expect, test } from "vitest";
import { backoffDelay, isFatalStatus, SseParser } from "./sseParser";

// A small linear congruential generator: the same spread on every run.
function seeded(seed: number) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

describe("reconnection backoff", () => {
  test("base delays double from 400 ms and stop at 10 s", () => {
    const middle = () => 0.5;
    const rows: Array<[number, number]> = [
      [1, 400],
      [2, 800],
      [3, 1600],
      [4, 3200],
      [5, 6400],
      [6, 10000],
      [7, 10000],
      [20, 10000],
    ];
    for (const [attempt, expected] of rows) expect(backoffDelay(attempt, middle), `attempt ${attempt}`).toBe(expected);
  });

  test("the spread stays within 20 % and never under 100 ms", () => {
    const random = seeded(42);
    for (let attempt = 0; attempt <= 8; attempt++) {
      const base = Math.min(10_000, 200 * 2 ** Math.min(attempt, 6));
      for (let i = 0; i < 200; i++) {
        const delay = backoffDelay(attempt, random);
        expect(delay).toBeGreaterThanOrEqual(Math.max(100, Math.floor(base * 0.8)));
        expect(delay).toBeLessThanOrEqual(Math.ceil(base * 1.2));
      }
    }
    expect(backoffDelay(0, () => 0)).toBe(160);
    expect(backoffDelay(1, () => 0)).toBe(320);
    expect(backoffDelay(6, () => 0.999999)).toBe(12000);
  });

  test("only 4xx other than 408 and 429 ends the stream", () => {
    const rows: Array<[number, boolean]> = [
      [400, true],
      [401, true],
      [404, true],
      [408, false],
      [429, false],
      [499, true],
      [500, false],
      [503, false],
      [200, false],
    ];
    for (const [status, fatal] of rows) expect(isFatalStatus(status), String(status)).toBe(fatal);
  });
});

describe("server-sent events parser", () => {
  test("frames, ids, multi-line data, comments and split chunks", () => {
    const parser = new SseParser();
    const text = ": hello\nid: 5\ndata: {\"a\":1}\n\nevent: x\ndata: one\ndata: two\nretry: 300\n\r\ndata:no-space\r\n\r\n";
    const frames = [];
    for (let i = 0; i < text.length; i += 3) frames.push(...parser.push(text.slice(i, i + 3)));
    expect(frames).toEqual([
      { data: '{"a":1}', id: "5" },
      { data: "one\ntwo", event: "x", retry: 300 },
      { data: "no-space" },
    ]);
  });

  test("an unfinished frame waits for its blank line", () => {
    const parser = new SseParser();
    expect(parser.push("data: half")).toEqual([]);
    expect(parser.push("\n")).toEqual([]);
    expect(parser.push("\n")).toEqual([{ data: "half" }]);
  });
});
