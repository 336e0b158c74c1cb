import { afterEach, describe, expect, test, vi } from "vitest";
import { useEditorUi } from "../state/editorUi";
import type { ConfigCopy } from "./configPatch";

const server: ConfigCopy = {
  data: { path: "/data" },
  http: { connect_timeout: 20, read_timeout: 300, max_retries: 3 },
  providers: [],
};
const calls: unknown[] = [];
let refuse = false;
vi.mock("../api/client", () => ({
  api: {
    getConfig: async () => structuredClone(server),
    patchConfig: async (patch: unknown) => {
      calls.push(patch);
      if (refuse) throw new Error("http.connectTimeout must be at least 1");
      return { ...structuredClone(server), http: { connect_timeout: 15, read_timeout: 300, max_retries: 3 } };
    },
  },
}));

const { patchConfig, readConfigCopy, useConfigCopy } = await import("./configStore");

afterEach(() => {
  calls.length = 0;
  refuse = false;
  useEditorUi.setState({ error: null });
});

describe("configuration patches from the settings dialog", () => {
  test("an accepted patch: the server's reply becomes the local copy", async () => {
    await readConfigCopy();
    const ok = await patchConfig({ ...server, http: { connect_timeout: 15, read_timeout: 300, max_retries: 3 } });
    expect(ok).toBe(true);
    expect(calls).toEqual([{ data: { path: "/data" }, http: { connectTimeout: 15, readTimeout: 300, maxRetries: 3 }, providers: [] }]);
    expect(useConfigCopy.getState().copy?.http?.connect_timeout).toBe(15);
  });

  test("a refused patch is shown and the copy goes back to the server's", async () => {
    await readConfigCopy();
    refuse = true;
    const ok = await patchConfig({ ...server, providers: [{ id: "openai", api_key: "sk-typed" }] });
    expect(ok).toBe(false);
    expect(useEditorUi.getState().error?.message).toBe("http.connectTimeout must be at least 1");
    expect(useConfigCopy.getState().copy).toEqual(server);
  });

  test("a quiet patch (the Runtime tab shows its own text) sets no error", async () => {
    await readConfigCopy();
    refuse = true;
    expect(await patchConfig(server, { quiet: true })).toBe(false);
    expect(useEditorUi.getState().error).toBeNull();
    expect(useConfigCopy.getState().copy).toEqual(server);
  });
});
