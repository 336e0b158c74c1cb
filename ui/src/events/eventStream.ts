// The client of GET /api/v1/events: our own fetch-based reader, so that it
// can send Last-Event-ID, tell fatal answers apart and back off its retries.
import { API_BASE } from "../api/fetchApi";
import { initialStreamState, useEventStreamStatus } from "../state/jobs";
import { backoffDelay, isFatalStatus, SseParser } from "./sseParser";
import { handleEvent } from "./handlers";

class FatalStreamError extends Error {}

export interface EventStreamHandle {
  close: () => void;
}

export function openEventStream(onData: (data: unknown) => void = handleEvent): EventStreamHandle {
  const abort = new AbortController();
  const status = useEventStreamStatus;
  let lastEventId: string | null = null;

  const sleep = (ms: number) =>
    new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, ms);
      abort.signal.addEventListener("abort", () => {
        clearTimeout(timer);
        resolve();
      });
    });

  async function connectOnce() {
    status.setState({ status: "connecting" });
    const headers: Record<string, string> = { Accept: "text/event-stream" };
    if (lastEventId !== null) headers["Last-Event-ID"] = lastEventId;
    const response = await fetch(`${API_BASE}/events`, { headers, signal: abort.signal, cache: "no-store" });
    const type = response.headers.get("content-type") ?? "";
    if (!response.ok || !type.includes("text/event-stream")) {
      if (isFatalStatus(response.status)) {
        throw new FatalStreamError(`SSE rejected: ${response.status} ${response.statusText}`);
      }
      throw new Error(`SSE not ready: ${response.status}`);
    }
    status.setState({ status: "open", retryAttempt: 0, lastError: null });
    const reader = response.body!.pipeThrough(new TextDecoderStream()).getReader();
    const parser = new SseParser();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      for (const frame of parser.push(value)) {
        if (frame.id !== undefined) lastEventId = frame.id;
        status.setState((s) => ({ eventCount: s.eventCount + 1, lastEventId }));
        let data: unknown;
        try {
          data = JSON.parse(frame.data);
        } catch {
          console.warn("[sse] malformed frame");
          continue;
        }
        onData(data);
      }
    }
  }

  (async () => {
    while (!abort.signal.aborted) {
      try {
        await connectOnce();
      } catch (error) {
        if (abort.signal.aborted) break;
        if (error instanceof FatalStreamError) {
          status.setState({ status: "error", lastError: error.message });
          return;
        }
        status.setState({ lastError: error instanceof Error ? error.message : String(error) });
      }
      if (abort.signal.aborted) break;
      const attempt = status.getState().retryAttempt + 1;
      status.setState({ status: "reconnecting", retryAttempt: attempt });
      await sleep(backoffDelay(attempt));
    }
  })();

  return {
    close: () => {
      abort.abort();
      status.setState({ ...initialStreamState });
    },
  };
}
