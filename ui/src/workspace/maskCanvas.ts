// The two mask canvases of the current page: filled from the stored mask
// (the segment mask on black), left alone while strokes of the page are on
// their way to the server, and repainted after one of them failed.
import { useEffect, useRef, type RefObject } from "react";
import { api } from "../api/client";
import { queryClient } from "../api/queryClient";
import type { ScenePage } from "../api/types";
import { maskBlob } from "../scene/sceneQuery";
import { maskKey, useMaskUploads, type MaskRole } from "./maskUploads";

const blobQuery = (hash: string) => ({
  queryKey: ["blob", hash],
  queryFn: () => api.getBlob(hash),
  staleTime: Infinity,
  gcTime: 600_000,
});

async function decodeMask(hash: string): Promise<ImageBitmap> {
  return createImageBitmap(await queryClient.fetchQuery(blobQuery(hash)));
}

export function clearMask(canvas: HTMLCanvasElement, page: { width: number; height: number }, role: MaskRole) {
  if (canvas.width !== page.width) canvas.width = page.width;
  if (canvas.height !== page.height) canvas.height = page.height;
  const context = canvas.getContext("2d")!;
  context.globalCompositeOperation = "source-over";
  context.clearRect(0, 0, page.width, page.height);
  if (role === "segment") {
    context.fillStyle = "#000000";
    context.fillRect(0, 0, page.width, page.height);
  }
  return context;
}

export function useMaskCanvas(
  canvas: RefObject<HTMLCanvasElement | null>,
  page: ScenePage | undefined,
  role: MaskRole,
  painting: RefObject<boolean>,
) {
  // What the canvas shows: the page, the mask blob, the failures seen.
  // `stale` is the scene's mask when an upload landed: until the scene read
  // after it arrives, that older mask is not painted over the newer strokes.
  const held = useRef<{
    element?: HTMLCanvasElement;
    pageId?: string;
    hash?: string;
    stale?: string | null;
    failures: number;
    sequence: number;
  }>({
    failures: 0,
    sequence: 0,
  });
  const key = page ? maskKey(page.id, role) : "";
  const pending = useMaskUploads((s) => s.pending[key] ?? 0);
  const failures = useMaskUploads((s) => s.failures[key] ?? 0);
  const stored = useMaskUploads((s) => s.stored[key]);
  const hash = maskBlob(page, role);

  // After a successful upload the canvas holds exactly the stored blob.
  useEffect(() => {
    if (!stored) return;
    held.current.hash = stored;
    held.current.stale = hash ?? null;
  }, [stored]);

  useEffect(() => {
    const element = canvas.current;
    if (!element || !page) return;
    const h = held.current;
    // A canvas element of its own is new too (the canvas is mounted again
    // when its page comes back, after an undo removed it): it starts blank.
    const pageChanged = h.pageId !== page.id || h.element !== element;
    if (!pageChanged && (pending > 0 || painting.current)) return;
    if (!pageChanged && failures === h.failures) {
      if (h.stale !== undefined && (hash ?? null) === h.stale) return;
      h.stale = undefined;
      if (hash === h.hash) return;
    }
    h.stale = undefined;
    const sequence = ++h.sequence;
    const size = { width: page.width, height: page.height };
    const pageId = page.id;
    void (async () => {
      let bitmap: ImageBitmap | null = null;
      if (hash) {
        try {
          bitmap = await decodeMask(hash);
        } catch (error) {
          console.error("Failed to repaint mask:", error);
          return;
        }
      }
      if (sequence !== h.sequence) return;
      const context = clearMask(element, size, role);
      if (bitmap) context.drawImage(bitmap, 0, 0, size.width, size.height);
      h.pageId = pageId;
      h.hash = hash;
      h.failures = failures;
    })();
    if (pageChanged) {
      // Until the stored mask is decoded the canvas shows nothing of the old page.
      clearMask(element, size, role);
      h.element = element;
      h.pageId = pageId;
      h.hash = undefined;
      h.failures = failures;
    }
  }, [page?.id, page?.width, page?.height, hash, pending, failures, role]);
}
