"""Writes PNG and JPEG files with the pixels an independent decoder (Pillow)
reads from them, for the decoder tests: python3 decode_reference.py <folder>.

For every NAME.png or NAME.jpg the folder gets NAME.rgba, the expected 8-bit
RGBA bytes. Pillow writes the common layouts; grey files with a tRNS colour
and 16-bit colour files are assembled here, since Pillow cannot write them.
Where Pillow does not apply a grey file's tRNS colour, or keeps only the
high byte of 16-bit samples, the expected values are completed by hand from
the samples written: alpha 0 where a sample equals the tRNS value, and 8-bit
values (v + 128) // 257 from 16-bit ones. Those files are checked against
Pillow's reading of the same samples first.
"""
import random
import struct
import sys
import zlib
from pathlib import Path

from PIL import Image

out = Path(sys.argv[1])
rng = random.Random(5)
W, H = 37, 23


def noise_rgb():
    # Smooth areas and edges: a gradient with blocks and specks of noise.
    pixels = []
    for y in range(H):
        for x in range(W):
            base = (x * 7 + y * 3) % 256
            if (x // 6 + y // 5) % 3 == 0:
                base = rng.randrange(256)
            pixels.append((base, (base * 3 + y) % 256, (255 - base + x) % 256))
    return pixels


def save(image, name, **options):
    image.save(out / name, **options)
    (out / (Path(name).stem + ".rgba")).write_bytes(Image.open(out / name).convert("RGBA").tobytes())


rgb = Image.new("RGB", (W, H))
rgb.putdata(noise_rgb())
save(rgb, "rgb8.png")
rgba = rgb.copy()
rgba.putalpha(Image.linear_gradient("L").resize((W, H)))
save(rgba, "rgba8.png")
save(rgb.convert("L"), "grey8.png")
save(rgba.convert("LA"), "grey_alpha8.png")
palette = rgb.convert("P", palette=Image.ADAPTIVE, colors=16)
save(palette, "palette.png")
save(palette, "palette_trns.png", transparency=3)
save(rgb.convert("1"), "bits.png")
save(rgb, "photo.jpg", quality=90)
save(rgb, "photo444.jpg", quality=95, subsampling=0)
save(rgb, "progressive.jpg", quality=85, progressive=True)
save(rgb.convert("L"), "grey.jpg", quality=90)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, depth, colour, rows, trns=None):
    """rows: one bytes object per row, already packed; filter type 0."""
    body = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
    if trns is not None:
        body += chunk(b"tRNS", trns)
    body += chunk(b"IDAT", zlib.compress(b"".join(b"\x00" + r for r in rows)))
    return body + chunk(b"IEND", b"")


def pack(samples, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if depth == 8:
        return bytes(samples)
    per_byte = 8 // depth
    packed = bytearray()
    for i in range(0, len(samples), per_byte):
        byte = 0
        for j, s in enumerate(samples[i:i + per_byte]):
            byte |= s << (8 - depth * (j + 1))
        packed.append(byte)
    return bytes(packed)


# Grey with a tRNS colour at every bit depth.
for depth in (1, 2, 4, 8, 16):
    top = (1 << depth) - 1
    samples = [[rng.randrange(top + 1) for _ in range(W)] for _ in range(H)]
    key = top // 3 if depth > 1 else 1
    samples[0][0] = key  # at least one transparent pixel
    name = f"grey{depth}_trns.png"
    (out / name).write_bytes(png(W, H, depth, 0, [pack(r, depth) for r in samples], struct.pack(">H", key)))
    decoded = Image.open(out / name)
    flat = [s for r in samples for s in r]
    if depth == 16:
        assert list(decoded.getdata()) == flat, "Pillow reads the 16-bit samples"
        grey = [(s + 128) // 257 for s in flat]
    else:
        grey = list(decoded.convert("L").getdata())
        assert grey == [s * 255 // top for s in flat], "Pillow scales the samples to 8 bits"
    expected = bytearray()
    for g, s in zip(grey, flat):
        expected += bytes((g, g, g, 0 if s == key else 255))
    (out / f"grey{depth}_trns.rgba").write_bytes(bytes(expected))

# 16-bit RGB with and without a tRNS colour.
samples = [[(rng.randrange(65536), rng.randrange(65536), rng.randrange(65536)) for _ in range(W)] for _ in range(H)]
key = samples[2][3]
for name, trns in (("rgb16.png", None), ("rgb16_trns.png", struct.pack(">HHH", *key))):
    (out / name).write_bytes(png(W, H, 16, 2, [pack([c for p in r for c in p], 16) for r in samples], trns))
    decoded = Image.open(out / name).convert("RGB")
    assert list(decoded.getdata()) == [tuple(c >> 8 for c in p) for r in samples for p in r], "Pillow keeps the high bytes"
    expected = bytearray()
    for r in samples:
        for p in r:
            expected += bytes([(c + 128) // 257 for c in p] + [0 if trns and p == key else 255])
    (out / (Path(name).stem + ".rgba")).write_bytes(bytes(expected))

# The RGB image again, Adam7-interlaced (Pillow reads but does not write it).
passes = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))
pixels = list(rgb.getdata())
raw = b""
for x0, y0, dx, dy in passes:
    if x0 >= W or y0 >= H:
        continue
    for y in range(y0, H, dy):
        raw += b"\x00" + b"".join(bytes(pixels[y * W + x]) for x in range(x0, W, dx))
interlaced = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 1)) +
              chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
(out / "interlaced.png").write_bytes(interlaced)
assert Image.open(out / "interlaced.png").convert("RGBA").tobytes() == (out / "rgb8.rgba").read_bytes()
(out / "interlaced.rgba").write_bytes((out / "rgb8.rgba").read_bytes())
