// The operations of the HTTP API this interface uses, named as the API names them.
import { noteJobSteps, projectSession } from "../state/jobs";
import { API_BASE, fetchApi } from "./fetchApi";
import type {
  AppConfig,
  LlmCatalog,
  LlmState,
  LlmTarget,
  Meta,
  ProjectSummary,
  SceneReply,
  StartPipelineRequest,
} from "./types";

const json = (method: string, body: unknown): RequestInit => ({
  method,
  headers: { "Content-Type": "application/json" },
  body: JSON.stringify(body),
});

const seg = encodeURIComponent;

export const api = {
  getMeta: () => fetchApi<Meta>(`${API_BASE}/meta`),
  getSceneJson: () => fetchApi<SceneReply>(`${API_BASE}/scene.json`),
  getBlob: (hash: string) => fetchApi<Blob>(`${API_BASE}/blobs/${seg(hash)}`),
  listProjects: () => fetchApi<{ projects: ProjectSummary[] }>(`${API_BASE}/projects`),
  createProject: (name: string) => fetchApi<ProjectSummary>(`${API_BASE}/projects`, json("POST", { name })),
  putCurrentProject: (id: string) => fetchApi(`${API_BASE}/projects/current`, json("PUT", { id })),
  deleteCurrentProject: () => fetchApi(`${API_BASE}/projects/current`, { method: "DELETE" }),
  deleteProject: (id: string) => fetchApi(`${API_BASE}/projects/${seg(id)}`, { method: "DELETE" }),
  importProject: (archive: Blob) =>
    fetchApi(`${API_BASE}/projects/import`, {
      method: "POST",
      headers: { "Content-Type": "application/zip" },
      body: archive,
    }),
  createPages: (form: FormData) => fetchApi<{ pages: string[] }>(`${API_BASE}/pages`, { method: "POST", body: form }),
  createPagesFromPaths: (paths: string[], replace: boolean) =>
    fetchApi<{ pages: string[] }>(`${API_BASE}/pages/from-paths`, json("POST", { paths, replace })),
  reorderTextNodes: (pageId: string, order: "rtl" | "ltr") =>
    fetchApi(`${API_BASE}/pages/${seg(pageId)}/reorder-text-nodes`, json("POST", order)),
  applyCommand: (op: unknown) => fetchApi(`${API_BASE}/history/apply`, json("POST", op)),
  // A whole step: the edit with the automatic render that joined it.
  undo: () => fetchApi(`${API_BASE}/history/undo?step=edit`, { method: "POST" }),
  redo: () => fetchApi(`${API_BASE}/history/redo?step=edit`, { method: "POST" }),
  startPipeline: async (request: StartPipelineRequest) => {
    const askedIn = projectSession();
    const reply = await fetchApi<{ operationId: string }>(`${API_BASE}/pipelines`, json("POST", request));
    if (reply?.operationId) noteJobSteps(reply.operationId, request.steps, askedIn);
    return reply;
  },
  cancelOperation: (id: string) => fetchApi(`${API_BASE}/operations/${seg(id)}`, { method: "DELETE" }),
  getEngineCatalog: () => fetchApi<unknown>(`${API_BASE}/engines`),
  getConfig: () => fetchApi<AppConfig>(`${API_BASE}/config`),
  patchConfig: (patch: unknown) => fetchApi<AppConfig>(`${API_BASE}/config`, json("PATCH", patch)),
  // Where provider keys are kept: "memory" while no system keyring answers.
  getKeyStore: () => fetchApi<{ kind: "system" | "memory" }>(`${API_BASE}/config/key-store`),
  getCatalog: () => fetchApi<LlmCatalog>(`${API_BASE}/llm/catalog`),
  getCurrentLlm: () => fetchApi<LlmState>(`${API_BASE}/llm/current`),
  putCurrentLlm: (target: LlmTarget) => fetchApi(`${API_BASE}/llm/current`, json("PUT", { target })),
  deleteCurrentLlm: () => fetchApi(`${API_BASE}/llm/current`, { method: "DELETE" }),
  listFonts: () => fetchApi<unknown>(`${API_BASE}/fonts`),
  getDefaultFace: (text: string) =>
    fetchApi<{ familyName: string; postScriptName: string }>(
      `${API_BASE}/fonts/default-face?${new URLSearchParams({ text })}`,
    ),
  getGoogleFontsCatalog: () => fetchApi<unknown>(`${API_BASE}/google-fonts`),
  fetchGoogleFont: (family: string) =>
    fetchApi(`${API_BASE}/google-fonts/${seg(family)}/fetch`, { method: "POST" }),
  getCodexAuthStatus: () => fetchApi<unknown>(`${API_BASE}/ai/codex/auth/status`),
  startCodexDeviceLogin: () => fetchApi<unknown>(`${API_BASE}/ai/codex/auth/device-code`, { method: "POST" }),
  deleteCodexSession: () => fetchApi(`${API_BASE}/ai/codex/auth/session`, { method: "DELETE" }),
  startCodexImageGeneration: (options: { pageId: string; prompt: string; model: string; quality: "high" }) =>
    fetchApi<{ operationId: string }>(`${API_BASE}/ai/codex/images`, json("POST", options)),
  // A mask as a PNG; the segment mask names the region to inpaint and the engine.
  putMask: (
    pageId: string,
    role: "segment" | "brushInpaint",
    png: Blob,
    box?: { pipeline: string; x: number; y: number; width: number; height: number },
    operation?: string,
  ) => {
    const query = box
      ? `?${new URLSearchParams({
          pipeline: box.pipeline,
          x: String(box.x),
          y: String(box.y),
          width: String(box.width),
          height: String(box.height),
          ...(operation ? { operation } : {}),
        })}`
      : "";
    return fetchApi(`${maskUploadUrl(pageId, role)}${query}`, {
      method: "PUT",
      headers: { "Content-Type": "image/png" },
      body: png,
    });
  },
};

export const getExportCurrentProjectUrl = () => `${API_BASE}/projects/current/export`;
export const getGetPageThumbnailUrl = (pageId: string, size: number) =>
  `${API_BASE}/pages/${seg(pageId)}/thumbnail?size=${size}`;
export const getGetGoogleFontFileUrl = (family: string) => `${API_BASE}/google-fonts/${seg(family)}/file`;
export const maskUploadUrl = (pageId: string, role: "segment" | "brushInpaint") =>
  `${API_BASE}/pages/${seg(pageId)}/masks/${role}`;
