import { describe, expect, test } from "vitest";
import type { LlmCatalog } from "../api/types";
import { modelEntries, reconcileChoice, sameTarget } from "./llmChoice";

const catalog: LlmCatalog = {
  localModels: [
    { target: { kind: "local", modelId: "org/some-model-7b" }, name: "org/some-model-7b", languages: ["en-US", "ja-JP"] },
  ],
  providers: [
    {
      id: "openai-compatible",
      name: "OpenAI-compatible",
      status: "ready",
      models: [{ target: { kind: "provider", providerId: "openai-compatible", modelId: "m1" }, name: "m1", languages: [] }],
    },
    {
      id: "gemini",
      name: "Gemini",
      status: "missing_configuration",
      models: [{ target: { kind: "provider", providerId: "gemini", modelId: "g" }, name: "g" }],
    },
    { id: "claude", name: "Claude", status: "discovery_failed", models: [] },
  ],
};

describe("language-model list", () => {
  test("local models, then ready providers; short names and badges", () => {
    const entries = modelEntries(catalog);
    expect(entries.map((e) => [e.key, e.label, e.badge])).toEqual([
      ["local::org/some-model-7b", "some-model-7b", "local"],
      ["provider:openai-compatible:m1", "m1", "compat"],
    ]);
  });

  test("the choice follows the catalog and the chosen model's languages", () => {
    const entries = modelEntries(catalog);
    const local = entries[0].target;
    const compat = entries[1].target;
    expect(reconcileChoice(entries, null, null)).toEqual({ target: local, language: "en-US" });
    expect(reconcileChoice(entries, local, "ja-JP")).toEqual({ target: local, language: "ja-JP" });
    expect(reconcileChoice(entries, local, "fr-FR")).toEqual({ target: local, language: "en-US" });
    expect(reconcileChoice(entries, compat, "ja-JP")).toEqual({ target: compat, language: null });
    expect(reconcileChoice(entries, { kind: "local", modelId: "gone" }, null).target).toEqual(local);
    expect(reconcileChoice([], null, "ja-JP")).toEqual({ target: null, language: "ja-JP" });
  });

  test("targets are equal by kind, model and provider, a missing provider counting as none", () => {
    expect(sameTarget({ kind: "local", modelId: "a" }, { kind: "local", modelId: "a", providerId: null })).toBe(true);
    expect(sameTarget({ kind: "local", modelId: "a" }, { kind: "local", modelId: "b" })).toBe(false);
    expect(sameTarget({ kind: "provider", providerId: "x", modelId: "a" }, { kind: "provider", modelId: "a" })).toBe(false);
    expect(sameTarget(null, { kind: "local", modelId: "a" })).toBe(false);
  });
});
