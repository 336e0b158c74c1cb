import { afterEach, describe, expect, test, vi } from "vitest";
import type { ShellBridge, ShellUpdate, UpdateEvent } from "../shell/bridge";
import { checkForUpdates, initialUpdateState, installUpdate, useUpdater } from "./updater";
import { noteLinkTarget } from "./noteLinks";

// A desktop shell whose updater answers as the test says.
function fakeBridge(offer: ShellUpdate | null | Error, install: (emit: (e: UpdateEvent) => void) => Promise<void>) {
  const relaunch = vi.fn(async () => undefined);
  const bridge = {
    relaunch,
    updater: {
      check: async () => {
        if (offer instanceof Error) throw offer;
        return offer;
      },
      downloadAndInstall: async (_update: ShellUpdate, onEvent: (e: UpdateEvent) => void) => install(onEvent),
    },
  } as unknown as ShellBridge;
  return { bridge, relaunch };
}

afterEach(() => {
  useUpdater.setState({ ...initialUpdateState });
  vi.restoreAllMocks();
});

describe("update prompt", () => {
  test("outside the desktop shell, and in a shell without an updater, it stays idle", async () => {
    await checkForUpdates(true, undefined);
    expect(useUpdater.getState()).toMatchObject({ status: "idle", update: null, dialog: { kind: "hidden" } });
    await checkForUpdates(true, {} as ShellBridge);
    expect(useUpdater.getState().status).toBe("idle");
  });

  test("the start check: nothing newer shows nothing; a newer version opens the prompt; a failure only sets the status", async () => {
    await checkForUpdates(true, fakeBridge(null, async () => undefined).bridge);
    expect(useUpdater.getState()).toMatchObject({ status: "latest", dialog: { kind: "hidden" } });
    await checkForUpdates(false, fakeBridge({ version: "2.0.0" }, async () => undefined).bridge);
    expect(useUpdater.getState()).toMatchObject({ status: "outdated", dialog: { kind: "hidden" } });
    await checkForUpdates(true, fakeBridge({ version: "2.0.0" }, async () => undefined).bridge);
    expect(useUpdater.getState()).toMatchObject({ status: "outdated", update: { version: "2.0.0" }, dialog: { kind: "prompt" } });
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await checkForUpdates(true, fakeBridge(new Error("offline"), async () => undefined).bridge);
    expect(useUpdater.getState().status).toBe("error");
  });

  test("installing counts the bytes, without a content length too, then restarts", async () => {
    const seen: unknown[] = [];
    const { bridge, relaunch } = fakeBridge({ version: "2.0.0" }, async (emit) => {
      emit({ event: "Started" });
      emit({ event: "Progress", chunkLength: 1000 });
      emit({ event: "Progress", chunkLength: 536 });
      seen.push(useUpdater.getState().dialog);
    });
    await checkForUpdates(true, bridge);
    await installUpdate(bridge);
    expect(seen).toEqual([{ kind: "downloading", downloaded: 1536, total: null }]);
    expect(useUpdater.getState()).toMatchObject({ status: "latest", dialog: { kind: "hidden" }, installing: false });
    expect(relaunch).toHaveBeenCalledOnce();
  });

  test("a failed installation shows its error and Retry installs the same update again", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    let attempts = 0;
    const { bridge, relaunch } = fakeBridge({ version: "2.0.0" }, async (emit) => {
      attempts++;
      emit({ event: "Started", contentLength: 10 });
      if (attempts === 1) throw new Error("signature mismatch");
    });
    await checkForUpdates(true, bridge);
    await installUpdate(bridge);
    expect(useUpdater.getState()).toMatchObject({ status: "error", dialog: { kind: "error", message: "signature mismatch" }, installing: false });
    await installUpdate(bridge);
    expect(attempts).toBe(2);
    expect(relaunch).toHaveBeenCalledOnce();
  });
});

describe("links of the release notes", () => {
  test.each([
    ["https://example.com/notes", "https://example.com/notes"],
    ["HTTP://example.com/", "HTTP://example.com/"],
    ["/away-relative", null],
    ["away-relative", null],
    ["#section", null],
    ["//example.com/", null],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    [undefined, null],
  ] as const)("%s", (href, target) => {
    expect(noteLinkTarget(href)).toBe(target);
  });
});
