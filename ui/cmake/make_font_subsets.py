#!/usr/bin/python3
"""The interface's typefaces as WOFF2 subsets by Unicode range, from Debian's
font files (fonts-inter-variable, fonts-noto-cjk), with the style sheet of
their @font-face rules. Each face declares the exact code points its file
holds as its unicode-range, so a page downloads only the subsets its text
uses.

    make_font_subsets.py <output folder> [jobs]

Writes <family>-<n>.woff2 files, faces.css and SOURCES.txt (which Debian
file and package each family comes from) into the folder, and the digest
of its inputs, so that a second run with the same inputs does nothing.
"""

import hashlib
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from fontTools.ttLib import TTFont

INTER = "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf"
NOTO_CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"

# family, slug, file, font number in a collection, weight range, package
FAMILIES = [
    ("Inter", "inter", INTER, 0, "100 900", "fonts-inter-variable"),
    ("Noto Sans SC", "noto-sans-sc", NOTO_CJK, 2, "400", "fonts-noto-cjk"),
    ("Noto Sans TC", "noto-sans-tc", NOTO_CJK, 3, "400", "fonts-noto-cjk"),
    ("Noto Sans JP", "noto-sans-jp", NOTO_CJK, 0, "400", "fonts-noto-cjk"),
]


def inter_slices():
    """Latin first (what nearly every page needs), then by script."""
    latin = [(0x20, 0x7E), (0xA0, 0xFF), (0x131, 0x131), (0x152, 0x153), (0x2BB, 0x2BC), (0x2C6, 0x2C6),
             (0x2DA, 0x2DA), (0x2DC, 0x2DC), (0x2000, 0x206F), (0x20AC, 0x20AC), (0x2122, 0x2122),
             (0x2212, 0x2215), (0xFEFF, 0xFEFF), (0xFFFD, 0xFFFD)]
    return [
        latin,
        [(0x100, 0x24F), (0x1E00, 0x1EFF), (0x2C60, 0x2C7F), (0xA720, 0xA7FF)],
        [(0x370, 0x3FF), (0x1F00, 0x1FFF)],
        [(0x400, 0x52F), (0x1C80, 0x1C8F), (0x2DE0, 0x2DFF), (0xA640, 0xA69F)],
        [(0x250, 0x36F), (0x2070, 0x2BFF)],
    ]


def cjk_slices():
    """Punctuation and kana, then the ideographs in runs of 1024."""
    slices = [
        [(0x2E80, 0x2FFF)],
        [(0x3000, 0x303F), (0xFF00, 0xFFEF), (0xFE30, 0xFE4F)],
        [(0x3040, 0x30FF), (0x31F0, 0x31FF)],
        [(0x3100, 0x31EF), (0x3200, 0x33FF)],
    ]
    for start in range(0x3400, 0x4DC0, 1024):
        slices.append([(start, min(start + 1023, 0x4DBF))])
    for start in range(0x4E00, 0xA000, 1024):
        slices.append([(start, min(start + 1023, 0x9FFF))])
    slices.append([(0xF900, 0xFAFF)])
    slices.append([(0x20000, 0x3FFFF)])
    return slices


def ranges_of(points):
    """Sorted code points as (first, last) runs."""
    runs = []
    for p in points:
        if runs and runs[-1][1] == p - 1:
            runs[-1][1] = p
        else:
            runs.append([p, p])
    return runs


def css_range(runs):
    return ", ".join(f"U+{a:X}" if a == b else f"U+{a:X}-{b:X}" for a, b in runs)


def inputs_key():
    """What the subsets are made from: this script and the font files."""
    digest = hashlib.sha256(open(__file__, "rb").read())
    for path in sorted({f[2] for f in FAMILIES}):
        info = os.stat(path)
        digest.update(f"{path} {info.st_size} {info.st_mtime_ns}".encode())
    return digest.hexdigest()


def main():
    out = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    key = inputs_key()
    key_file = os.path.join(out, "inputs.sha256")
    # Subsetting takes minutes: a folder made from the same inputs is kept.
    if os.path.exists(key_file) and open(key_file).read() == key:
        print("make_font_subsets: up to date")
        return
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    work = []  # (family, slug, file, number, weight, runs, name)
    sources = []
    for family, slug, path, number, weight, package in FAMILIES:
        font = TTFont(path, fontNumber=number, lazy=True)
        covered = set(font.getBestCmap().keys())
        font.close()
        slices = inter_slices() if slug == "inter" else cjk_slices()
        index = 0
        for ranges in slices:
            points = sorted(p for a, b in ranges for p in range(a, b + 1) if p in covered)
            if not points:
                continue
            work.append((family, slug, path, number, weight, ranges_of(points), f"{slug}-{index}.woff2"))
            index += 1
        sources.append(f"{family}: {path} (font {number}), Debian package {package}")

    def subset(item):
        _, _, path, number, _, runs, name = item
        subprocess.run(
            [sys.executable, "-m", "fontTools.subset", path, f"--font-number={number}",
             "--unicodes=" + ",".join(f"{a:X}-{b:X}" for a, b in runs), "--layout-features=*", "--flavor=woff2",
             "--no-hinting", "--desubroutinize", f"--output-file={os.path.join(out, name)}"],
            check=True)

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        list(pool.map(subset, work))

    css = []
    for family, _, _, _, weight, runs, name in work:
        css.append("@font-face {\n"
                   f"  font-family: \"{family}\";\n"
                   "  font-style: normal;\n"
                   f"  font-weight: {weight};\n"
                   "  font-display: swap;\n"
                   f"  src: url(\"/fonts/{name}\") format(\"woff2\");\n"
                   f"  unicode-range: {css_range(runs)};\n"
                   "}\n")
    with open(os.path.join(out, "faces.css"), "w", encoding="utf-8") as f:
        f.write("".join(css))
    with open(os.path.join(out, "SOURCES.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(sources) + "\n")
    with open(key_file, "w", encoding="utf-8") as f:
        f.write(key)
    print(f"make_font_subsets: {len(work)} subsets")


if __name__ == "__main__":
    main()
