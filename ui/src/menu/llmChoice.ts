// The model list of the language-model control and its choice rules.
import type { LlmCatalog, LlmTarget } from "../api/types";
import { modelShortName } from "./recipes";

export interface ModelEntry {
  key: string;
  target: LlmTarget;
  label: string;
  badge: string;
  languages: string[];
}

export const targetKey = (target: LlmTarget) => `${target.kind}:${target.providerId ?? ""}:${target.modelId}`;

export const sameTarget = (a: LlmTarget | null | undefined, b: LlmTarget | null | undefined) =>
  !!a && !!b && a.kind === b.kind && a.modelId === b.modelId && (a.providerId ?? null) === (b.providerId ?? null);

// Local models first, then the models of every ready provider.
export function modelEntries(catalog: LlmCatalog | undefined): ModelEntry[] {
  if (!catalog) return [];
  const entries: ModelEntry[] = [];
  for (const model of catalog.localModels ?? []) {
    entries.push({
      key: targetKey(model.target),
      target: model.target,
      label: modelShortName(model.name),
      badge: "local",
      languages: model.languages ?? [],
    });
  }
  for (const provider of catalog.providers ?? []) {
    if (provider.status !== "ready") continue;
    for (const model of provider.models ?? []) {
      entries.push({
        key: targetKey(model.target),
        target: model.target,
        label: modelShortName(model.name),
        badge: provider.id === "openai-compatible" ? "compat" : provider.name,
        languages: model.languages ?? [],
      });
    }
  }
  return entries;
}

// The choice after the catalog or the chosen target changed.
export function reconcileChoice(
  entries: ModelEntry[],
  target: LlmTarget | null,
  language: string | null,
): { target: LlmTarget | null; language: string | null } {
  const entry = entries.find((e) => sameTarget(e.target, target)) ?? entries[0];
  if (!entry) return { target: null, language };
  const keep = language !== null && entry.languages.includes(language);
  return { target: entry.target, language: keep ? language : entry.languages[0] ?? null };
}
