"""Writes small image files with Pillow, an encoder independent of ours, for
the decoder tests: python3 image_samples.py <output folder>."""
import sys
from pathlib import Path

from PIL import Image

out = Path(sys.argv[1])

# The 4x2 reference image of the tests.
RGBA = [(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255), (255, 255, 255, 255),
        (0, 0, 0, 255), (10, 20, 30, 255), (200, 100, 50, 128), (0, 0, 0, 0)]

rgba = Image.new("RGBA", (4, 2))
rgba.putdata(RGBA)
rgb = rgba.convert("RGB")
rgba.save(out / "rgba.png")
rgba.save(out / "rgba.webp", lossless=True, exact=True)
rgb.save(out / "rgb.tif")
rgba.save(out / "rgba.tif")
rgba.save(out / "rgba.bmp")
rgb.save(out / "rgb.bmp")
rgb.save(out / "rgb.ppm")
rgb.convert("L").save(out / "grey.pgm")

grey16 = Image.new("I;16", (2, 1))
grey16.putdata([0, 65535])
grey16.save(out / "grey16.png")

# 1-bit: white, black, black, white.
bits = Image.new("1", (4, 1))
bits.putdata([255, 0, 0, 255])
bits.save(out / "bits.pbm")

# A palette GIF whose last entry is transparent.
palette = Image.new("P", (4, 2))
flat = []
for r, g, b, _ in RGBA:
    flat += [r, g, b]
palette.putpalette(flat)
palette.putdata(list(range(8)))
palette.save(out / "palette.gif", transparency=7)
palette.save(out / "palette.png", transparency=7)

# Two flat 8x8 blocks survive JPEG almost unchanged.
jpeg = Image.new("RGB", (16, 8), (200, 40, 40))
jpeg.paste((40, 40, 200), (8, 0, 16, 8))
jpeg.save(out / "blocks.jpg", quality=100, subsampling=0)
jpeg.convert("L").save(out / "grey_blocks.jpg", quality=100)
