// The scene as the server holds it: the one source of document truth.
import { useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import { queryClient, SCENE_KEY } from "../api/queryClient";
import type { Scene, SceneNode, ScenePage, SceneReply } from "../api/types";

export interface SceneState {
  epoch: number;
  scene: Scene | null;
}

// A failed read means no project is open.
export async function readScene(): Promise<SceneState> {
  try {
    const reply = await api.getSceneJson();
    return { epoch: reply.epoch, scene: (reply as SceneReply).scene };
  } catch {
    return { epoch: 0, scene: null };
  }
}

// Keeps every part of `previous` that the new read left unchanged, so that
// unchanged pages and nodes keep their identity; unlike the cache's own
// sharing, a map whose members only moved counts as changed, because the
// order of pages and of a page's nodes is part of the scene.
export function shareUnchanged(previous: unknown, next: unknown): unknown {
  if (previous === next) return previous;
  if (Array.isArray(previous) && Array.isArray(next)) {
    const copy = next.map((item, i) => shareUnchanged(previous[i], item));
    const same = previous.length === next.length && copy.every((item, i) => item === previous[i]);
    return same ? previous : copy;
  }
  const plain = (value: unknown): value is Record<string, unknown> =>
    !!value && typeof value === "object" && Object.getPrototypeOf(value) === Object.prototype;
  if (plain(previous) && plain(next)) {
    const before = Object.keys(previous);
    const after = Object.keys(next);
    let same = before.length === after.length;
    const copy: Record<string, unknown> = {};
    after.forEach((key, i) => {
      copy[key] = shareUnchanged(previous[key], next[key]);
      if (before[i] !== key || copy[key] !== previous[key]) same = false;
    });
    return same ? previous : copy;
  }
  return next;
}

export const sceneQuery = {
  queryKey: SCENE_KEY,
  queryFn: readScene,
  retry: false,
  staleTime: Infinity,
  gcTime: Infinity,
  structuralSharing: (previous: unknown, next: unknown) => shareUnchanged(previous, next),
} as const;

export const useScene = () => useQuery(sceneQuery);

export const invalidateScene = () => queryClient.invalidateQueries({ queryKey: SCENE_KEY });

export const currentScene = (): Scene | null =>
  (queryClient.getQueryData(SCENE_KEY) as SceneState | undefined)?.scene ?? null;

export const pagesOf = (scene: Scene | null): ScenePage[] => (scene ? Object.values(scene.pages) : []);

export const isTextNode = (node: SceneNode) => "text" in node.kind;

// The text nodes of a page, in the page's node order, each with its box.
export function textNodes(page: ScenePage | undefined) {
  if (!page) return [];
  return Object.values(page.nodes)
    .filter(isTextNode)
    .map((node) => ({ node, box: node.transform ?? { x: 0, y: 0, width: 0, height: 0 } }));
}

// The blob hash of the page's image of `role` ("source", "inpainted", "rendered").
export function imageBlob(page: ScenePage | undefined, role: string): string | undefined {
  if (!page) return undefined;
  for (const node of Object.values(page.nodes)) {
    const image = node.kind.image as { role?: string; blob?: string } | undefined;
    if (image?.role === role && typeof image.blob === "string") return image.blob;
  }
  return undefined;
}

// The blob hash of the page's mask of `role` ("segment", "brushInpaint", "bubble").
export function maskBlob(page: ScenePage | undefined, role: string): string | undefined {
  if (!page) return undefined;
  for (const node of Object.values(page.nodes)) {
    const mask = node.kind.mask as { role?: string; blob?: string } | undefined;
    if (mask?.role === role && typeof mask.blob === "string") return mask.blob;
  }
  return undefined;
}
