// Waits for a state the code under test reaches on its own (a request sent,
// a render started). Vitest gives up after one second by default, which a
// loaded machine can take; only a broken test waits out the minute here.
import { vi } from "vitest";

export const STATE_PATIENCE_MS = 60_000;

export function untilState<T>(check: () => T | Promise<T>): Promise<T> {
  return vi.waitFor(check, { timeout: STATE_PATIENCE_MS });
}
