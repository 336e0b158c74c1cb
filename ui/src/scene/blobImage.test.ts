import { describe, expect, test } from "vitest";
import { parseRawRgba } from "./blobImage";

const raw = (width: number, height: number, extra = 0) => {
  const bytes = new Uint8Array(12 + width * height * 4 + extra);
  bytes.set([0x52, 0x47, 0x42, 0x41]);
  new DataView(bytes.buffer).setUint32(4, width, true);
  new DataView(bytes.buffer).setUint32(8, height, true);
  for (let i = 12; i < bytes.length; i++) bytes[i] = i;
  return bytes;
};

describe("raw RGBA blobs", () => {
  test("a 2x1 image", () => {
    const image = parseRawRgba(raw(2, 1));
    expect(image?.width).toBe(2);
    expect(image?.height).toBe(1);
    expect([...image!.pixels]).toEqual([12, 13, 14, 15, 16, 17, 18, 19]);
  });

  test("short, empty or foreign blobs are not raw images", () => {
    expect(parseRawRgba(raw(2, 1).slice(0, 19))).toBeNull();
    expect(parseRawRgba(raw(0, 1))).toBeNull();
    expect(parseRawRgba(new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 0, 0, 0, 0, 0]))).toBeNull();
    expect(parseRawRgba(new Uint8Array([0x52, 0x47]))).toBeNull();
  });
});
