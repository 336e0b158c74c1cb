// An incremental parser of the server-sent-events format.

export interface SseFrame {
  data: string;
  event?: string;
  id?: string;
  retry?: number;
}

export class SseParser {
  private buffer = "";
  private data: string[] = [];
  private event?: string;
  private id?: string;
  private retry?: number;

  // Feeds decoded text; returns the frames it completes.
  push(text: string): SseFrame[] {
    this.buffer += text;
    const frames: SseFrame[] = [];
    for (;;) {
      const match = /\r\n|\r|\n/.exec(this.buffer);
      if (!match) break;
      // A lone "\r" at the end may be the first half of "\r\n".
      if (match[0] === "\r" && match.index === this.buffer.length - 1) break;
      const line = this.buffer.slice(0, match.index);
      this.buffer = this.buffer.slice(match.index + match[0].length);
      const frame = this.line(line);
      if (frame) frames.push(frame);
    }
    return frames;
  }

  private line(line: string): SseFrame | undefined {
    if (line === "") {
      if (this.data.length === 0 && this.event === undefined && this.id === undefined) return undefined;
      const frame: SseFrame = { data: this.data.join("\n") };
      if (this.event !== undefined) frame.event = this.event;
      if (this.id !== undefined) frame.id = this.id;
      if (this.retry !== undefined) frame.retry = this.retry;
      this.data = [];
      this.event = undefined;
      this.id = undefined;
      this.retry = undefined;
      return frame;
    }
    if (line.startsWith(":")) return undefined;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "data") this.data.push(value);
    else if (field === "event") this.event = value;
    else if (field === "id") this.id = value;
    else if (field === "retry" && /^\d+$/.test(value)) this.retry = Number(value);
    return undefined;
  }
}

// The wait before reconnection attempt `attempt` (already counted):
// min(10 s, 200 ms * 2^min(attempt, 6)), spread by +-20 %, at least 100 ms.
export function backoffDelay(attempt: number, random: () => number = Math.random): number {
  const base = Math.min(10_000, 200 * 2 ** Math.min(attempt, 6));
  const spread = base * 0.2 * (random() * 2 - 1);
  return Math.max(100, Math.round(base + spread));
}

// A 4xx answer other than 408 and 429 ends the stream for good.
export const isFatalStatus = (status: number) => status >= 400 && status <= 499 && status !== 408 && status !== 429;
