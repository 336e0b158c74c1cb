// History edits run strictly one after another: each waits for the one
// before it (failed or not), sends its request, then waits for the scene
// re-read before the next one starts.

export function createActionChain(afterEach: () => Promise<unknown>) {
  let tail: Promise<unknown> = Promise.resolve();
  return function run<T>(request: () => Promise<T>): Promise<T> {
    const result = tail.then(async () => {
      try {
        return await request();
      } finally {
        await afterEach().catch(() => undefined);
      }
    });
    tail = result.catch(() => undefined);
    return result;
  };
}

// Calls `action` with the last argument, `delayMs` after the last call.
export function debounceLast<A>(delayMs: number, action: (arg: A) => void) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return (arg: A) => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      action(arg);
    }, delayMs);
  };
}
