// The server-state cache: keyed by request path, kept 5 minutes after its
// last user, retried once. The scene and blobs set their own rules.
import { QueryClient } from "@tanstack/react-query";

export const queryClient = new QueryClient({
  defaultOptions: {
    queries: { gcTime: 300_000, retry: 1, refetchOnWindowFocus: false },
  },
});

export const META_KEY = ["/api/v1/meta"] as const;
export const SCENE_KEY = ["/api/v1/scene.json"] as const;
export const PROJECTS_KEY = ["/api/v1/projects"] as const;
export const CONFIG_KEY = ["/api/v1/config"] as const;
export const LLM_CURRENT_KEY = ["/api/v1/llm/current"] as const;
export const LLM_CATALOG_KEY = ["/api/v1/llm/catalog"] as const;
export const ENGINES_KEY = ["/api/v1/engines"] as const;
