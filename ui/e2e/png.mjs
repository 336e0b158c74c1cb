// Writes small solid-colour PNG files for the browser tests.
import { deflateSync } from "node:zlib";

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "ascii");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

function pngOf(width, height, colourType, rows) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = colourType;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// A width x height grey mask, white inside the box [x0, y0, x1, y1), black elsewhere.
export function maskPng(width, height, [x0, y0, x1, y1]) {
  const rows = Buffer.alloc((width + 1) * height);
  for (let y = y0; y < y1; y++) rows.fill(255, y * (width + 1) + 1 + x0, y * (width + 1) + 1 + x1);
  return pngOf(width, height, 0, rows);
}

// A width x height RGB picture: a vertical gradient of `rgb` with a darker band.
export function solidPng(width, height, [r, g, b]) {
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const shade = 0.75 + 0.25 * (y / height);
    const band = y > height * 0.4 && y < height * 0.5 ? 0.5 : 1;
    for (let x = 0; x < width; x++) {
      const at = y * (width * 3 + 1) + 1 + x * 3;
      rows[at] = Math.round(r * shade * band);
      rows[at + 1] = Math.round(g * shade * band);
      rows[at + 2] = Math.round(b * shade * band);
    }
  }
  return pngOf(width, height, 2, rows);
}
