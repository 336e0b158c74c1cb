// The server-state cache: keyed by request path, kept 5 minutes after its
// last user, retried once, after the wait the server asked for when it
// said one (Retry-After on 429 and 503). The scene and blobs set their own
// rules.
import { QueryClient } from "@tanstack/react-query";

import { ApiError } from "./fetchApi";

// The library's own back-off, unless the server named its wait.
export function retryDelay(attempt: number, error: unknown): number {
  if (error instanceof ApiError && error.retryAfterMs !== null) return error.retryAfterMs;
  return Math.min(1000 * 2 ** attempt, 30_000);
}

export const queryClient = new QueryClient({
  defaultOptions: {
    queries: { gcTime: 300_000, retry: 1, retryDelay, refetchOnWindowFocus: false },
  },
});

export const META_KEY = ["/api/v1/meta"] as const;
export const SCENE_KEY = ["/api/v1/scene.json"] as const;
export const PROJECTS_KEY = ["/api/v1/projects"] as const;
export const CONFIG_KEY = ["/api/v1/config"] as const;
export const LLM_CURRENT_KEY = ["/api/v1/llm/current"] as const;
export const LLM_CATALOG_KEY = ["/api/v1/llm/catalog"] as const;
export const ENGINES_KEY = ["/api/v1/engines"] as const;
