// Images from blobs: raw "RGBA" blobs become PNGs, encoded images pass as they are.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { api } from "../api/client";

export interface RawRgba {
  width: number;
  height: number;
  pixels: Uint8ClampedArray;
}

// "RGBA", width and height as 32-bit little-endian, then width*height*4 bytes.
export function parseRawRgba(bytes: Uint8Array): RawRgba | null {
  if (bytes.length < 12) return null;
  if (bytes[0] !== 0x52 || bytes[1] !== 0x47 || bytes[2] !== 0x42 || bytes[3] !== 0x41) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint32(4, true);
  const height = view.getUint32(8, true);
  const size = width * height * 4;
  if (width === 0 || height === 0 || bytes.length < 12 + size) return null;
  return { width, height, pixels: new Uint8ClampedArray(bytes.buffer, bytes.byteOffset + 12, size) };
}

async function rawToPng(raw: RawRgba): Promise<Blob> {
  const canvas = document.createElement("canvas");
  canvas.width = raw.width;
  canvas.height = raw.height;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no 2-D canvas");
  context.putImageData(new ImageData(new Uint8ClampedArray(raw.pixels), raw.width, raw.height), 0, 0);
  return new Promise((resolve, reject) =>
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error("PNG encoding failed"))), "image/png"),
  );
}

export async function displayableBlob(blob: Blob): Promise<Blob> {
  const head = new Uint8Array(await blob.slice(0, 4).arrayBuffer());
  if (head.length === 4 && head[0] === 0x52 && head[1] === 0x47 && head[2] === 0x42 && head[3] === 0x41) {
    const raw = parseRawRgba(new Uint8Array(await blob.arrayBuffer()));
    if (!raw) throw new Error("malformed RGBA blob");
    return rawToPng(raw);
  }
  return blob;
}

export const OBJECT_URL_GRACE_MS = 30_000;

// An object URL of a blob's displayable image; revoked 30 s after it stops
// being shown. While another hash loads the previous image stays; with no
// hash there is no image (not the last one shown, which would be stale).
export function useBlobImageUrl(hash: string | undefined): string | undefined {
  const query = useQuery({
    queryKey: ["blobImage", hash],
    enabled: !!hash,
    staleTime: Infinity,
    gcTime: 600_000,
    placeholderData: (previous) => previous,
    queryFn: async () => displayableBlob(await api.getBlob(hash!)),
  });
  const [url, setUrl] = useState<string>();
  useEffect(() => {
    if (!query.data) return;
    const made = URL.createObjectURL(query.data);
    setUrl(made);
    return () => {
      setTimeout(() => URL.revokeObjectURL(made), OBJECT_URL_GRACE_MS);
    };
  }, [query.data]);
  return hash ? url : undefined;
}
