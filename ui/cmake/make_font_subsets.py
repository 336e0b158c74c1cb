#!/usr/bin/python3
"""The interface's typefaces as WOFF2 subsets by Unicode range, from Debian's
font files (fonts-inter-variable, fonts-noto-cjk), with the style sheet of
their @font-face rules. Each face declares the exact code points its file
holds as its unicode-range, so a page downloads only the subsets its text
uses; each code point a family covers is in exactly one of its files.

    make_font_subsets.py <output folder> [jobs]

Writes <family>-<n>.woff2 files, faces.css and SOURCES.txt (which Debian
file and package each family comes from) into the folder, with the digest of
its inputs and a manifest of the files, so that a second run with the same
inputs does nothing. Subsetting costs minutes of CPU, so the finished folder
is also kept per user under $VELUMI_UI_FONT_CACHE (by default
$XDG_CACHE_HOME/velumi/ui-fonts or ~/.cache/velumi/ui-fonts), one folder per
digest: another build folder or clone copies it instead of subsetting again.
"""

import copy
import hashlib
import io
import os
import shutil
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import brotli
import fontTools
from fontTools import subset
from fontTools.ttLib import TTFont, woff2

INTER = "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf"
NOTO_CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"

# family, slug, file, font number in a collection, weight range, package
FAMILIES = [
    ("Inter", "inter", INTER, 0, "100 900", "fonts-inter-variable"),
    ("Noto Sans SC", "noto-sans-sc", NOTO_CJK, 2, "400", "fonts-noto-cjk"),
    ("Noto Sans TC", "noto-sans-tc", NOTO_CJK, 3, "400", "fonts-noto-cjk"),
    ("Noto Sans JP", "noto-sans-jp", NOTO_CJK, 0, "400", "fonts-noto-cjk"),
]

KEY_FILE = "inputs.sha256"
MANIFEST = "MANIFEST"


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


def slices_of(slug):
    return inter_slices() if slug == "inter" else cjk_slices()


def split_points(covered, slices):
    """The covered code points of each slice, in slice order. A point that
    two slices name goes to the first: the Latin slice lists a few points
    that the later ones include, and a browser would otherwise fetch the
    later file for them."""
    taken = set()
    parts = []
    for ranges in slices:
        points = sorted(p for a, b in ranges for p in range(a, b + 1) if p in covered and p not in taken)
        taken.update(points)
        parts.append(points)
    return parts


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
    """What the subsets are made from: this script, the font files and the
    versions of fonttools and brotli that cut and compress them."""
    with open(__file__, "rb") as f:
        digest = hashlib.sha256(f.read())
    digest.update(f"fonttools {fontTools.version} brotli {getattr(brotli, '__version__', '?')}\n".encode())
    for path in sorted({f[2] for f in FAMILIES}):
        info = os.stat(path)
        digest.update(f"{path} {info.st_size} {info.st_mtime_ns}".encode())
    return digest.hexdigest()


# Brotli's quality 11 took half of each subset's time; 10 makes the folder
# about 1% larger in a third of the time, and 9 about 9% larger.
BROTLI_QUALITY = 10

# Tables that hold an entry per glyph or code point, so that decoding them
# costs a CJK subset more than cutting it: each worker decodes them once per
# font and gives every subset a copy (the subsetter replaces their mappings
# rather than changing them, and the copies are fresh mappings besides).
SHARED_TABLES = ("cmap", "hmtx", "vmtx", "VORG")


class _BrotliAtQuality:
    """The brotli module as fonttools' WOFF2 writer calls it, at BROTLI_QUALITY."""

    def __getattr__(self, name):
        return getattr(brotli, name)

    @staticmethod
    def compress(data, mode=brotli.MODE_GENERIC):
        return brotli.compress(data, mode=mode, quality=BROTLI_QUALITY)


def start_worker():
    woff2.brotli = _BrotliAtQuality()


def subset_options(number):
    """What `pyftsubset --font-number=N --layout-features=* --flavor=woff2
    --no-hinting --desubroutinize` would use."""
    return subset.Options(font_number=number, layout_features=["*"], flavor="woff2", hinting=False,
                          desubroutinize=True)


# Per worker process: each font file's bytes, and the shared tables of each
# font, decoded.
_font_bytes = {}
_shared_tables = {}


def open_font(path, options):
    """Font `options.font_number` of `path`, as `pyftsubset` opens it."""
    if path not in _font_bytes:
        with open(path, "rb") as f:
            _font_bytes[path] = f.read()
    source = io.BytesIO(_font_bytes[path])
    source.name = path  # TTFont.save compares it with its output
    return subset.load_font(source, options, dontLoadGlyphNames=not options.glyph_names)


def decoded_shared_tables(path, options):
    key = (path, options.font_number)
    if key not in _shared_tables:
        font = open_font(path, options)
        tables = {tag: font[tag] for tag in SHARED_TABLES if tag in font}
        for sub in tables["cmap"].tables if "cmap" in tables else ():
            sub.uvsDict if sub.format == 14 else sub.cmap  # decoded on first use
        _shared_tables[key] = tables
    return _shared_tables[key]


def copy_of(table):
    twin = copy.copy(table)
    if table.tableTag == "cmap":
        twin.tables = [copy.copy(sub) for sub in table.tables]
        for sub in twin.tables:
            if sub.format == 14:
                sub.uvsDict = {selector: list(pairs) for selector, pairs in sub.uvsDict.items()}
            else:
                sub.cmap = dict(sub.cmap)
    elif table.tableTag in ("hmtx", "vmtx"):
        twin.metrics = dict(table.metrics)
    elif table.tableTag == "VORG":
        twin.VOriginRecords = dict(table.VOriginRecords)
    return twin


def cut_subset(path, number, runs):
    """One WOFF2 subset of font `number` in `path` holding the code points `runs`."""
    options = subset_options(number)
    font = open_font(path, options)
    for tag, table in decoded_shared_tables(path, options).items():
        font.tables[tag] = copy_of(table)
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=[p for a, b in runs for p in range(a, b + 1)])
    subsetter.subset(font)
    result = io.BytesIO()
    subset.save_font(font, result, options)
    font.close()
    return result.getvalue()


def plan():
    """The subsets to cut, in the order of faces.css, and SOURCES.txt's lines."""
    work = []  # (family, path, number, weight, runs, name)
    sources = []
    for family, slug, path, number, weight, package in FAMILIES:
        font = TTFont(path, fontNumber=number, lazy=True)
        covered = set(font.getBestCmap().keys())
        font.close()
        index = 0
        for points in split_points(covered, slices_of(slug)):
            if not points:
                continue
            work.append((family, path, number, weight, ranges_of(points), f"{slug}-{index}.woff2"))
            index += 1
        sources.append(f"{family}: {path} (font {number}), Debian package {package}")
    return work, sources


def face_rule(family, weight, runs, name):
    return ("@font-face {\n"
            f"  font-family: \"{family}\";\n"
            "  font-style: normal;\n"
            f"  font-weight: {weight};\n"
            "  font-display: swap;\n"
            f"  src: url(\"/fonts/{name}\") format(\"woff2\");\n"
            f"  unicode-range: {css_range(runs)};\n"
            "}\n")


def _cut_into(folder, item):
    family, path, number, _, runs, name = item
    try:
        data = cut_subset(path, number, runs)
    except Exception as error:
        raise RuntimeError(f"failed to subset {path} (font {number}) into {name}: {error}") from error
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def make_subsets(folder, jobs):
    """Cuts every subset into the empty `folder` and writes faces.css and SOURCES.txt."""
    work, sources = plan()
    # The largest subsets first, so that no worker is left with one at the end.
    by_size = sorted(work, key=lambda item: -sum(b - a + 1 for a, b in item[4]))
    with ProcessPoolExecutor(max_workers=jobs, initializer=start_worker) as pool:
        list(pool.map(_cut_into, [folder] * len(by_size), by_size))
    write_text(folder, "faces.css", "".join(face_rule(family, weight, runs, name)
                                             for family, _, _, weight, runs, name in work))
    write_text(folder, "SOURCES.txt", "\n".join(sources) + "\n")
    return len(work)


def write_text(folder, name, text):
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write(text)


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def seal(folder, key):
    """Records every file with its size and digest, and then the inputs' key."""
    lines = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        lines.append(f"{name} {os.path.getsize(path)} {file_digest(path)}\n")
    write_text(folder, MANIFEST, "".join(lines))
    write_text(folder, KEY_FILE, key)


def is_complete(folder, key):
    """Whether `folder` was sealed with `key` and still holds every file intact."""
    try:
        with open(os.path.join(folder, KEY_FILE), encoding="utf-8") as f:
            if f.read() != key:
                return False
        with open(os.path.join(folder, MANIFEST), encoding="utf-8") as f:
            entries = [line.split() for line in f if line.strip()]
        for name, size, digest in entries:
            path = os.path.join(folder, name)
            if os.path.getsize(path) != int(size) or file_digest(path) != digest:
                return False
        return bool(entries)
    except (OSError, ValueError):
        return False


def cache_root():
    configured = os.environ.get("VELUMI_UI_FONT_CACHE")
    if configured:
        return configured
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "velumi", "ui-fonts")


def replace_folder(source, target, move):
    """Puts `source`'s files at `target`, which appears whole or not at all."""
    parent = os.path.dirname(os.path.abspath(target))
    os.makedirs(parent, exist_ok=True)
    if move:
        staged = source
    else:
        staged = tempfile.mkdtemp(prefix=".fonts-", dir=parent)
        for name in os.listdir(source):
            shutil.copyfile(os.path.join(source, name), os.path.join(staged, name))
    if os.path.lexists(target):
        shutil.rmtree(target)
    os.rename(staged, target)


def publish(staged, entry, key):
    """Renames the sealed folder `staged` to the cache entry `entry`; another
    build that got there first keeps its entry, and a broken one is replaced."""
    if os.path.isdir(entry) and not is_complete(entry, key):
        aside = f"{entry}.broken-{os.getpid()}"
        try:
            os.rename(entry, aside)
            shutil.rmtree(aside, ignore_errors=True)
        except FileNotFoundError:
            pass  # another build moved it first
    try:
        os.rename(staged, entry)
        return True
    except OSError:
        if not is_complete(entry, key):
            return False
        shutil.rmtree(staged, ignore_errors=True)  # another build's entry is there now
        return True


def remove_stale_temporaries(root, max_age_s=86400):
    """Folders that builds killed halfway left behind."""
    now = time.time()
    for name in os.listdir(root):
        path = os.path.join(root, name)
        if name.startswith(".") and now - os.path.getmtime(path) > max_age_s:
            shutil.rmtree(path, ignore_errors=True)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    out = sys.argv[1]
    jobs = max(1, int(sys.argv[2])) if len(sys.argv) > 2 else 4
    key = inputs_key()
    if is_complete(out, key):
        print("make_font_subsets: up to date")
        return
    entry = os.path.join(cache_root(), key)
    if is_complete(entry, key):
        replace_folder(entry, out, move=False)
        print(f"make_font_subsets: copied from {entry}")
        return
    try:
        os.makedirs(cache_root(), exist_ok=True)
        remove_stale_temporaries(cache_root())
        staged = tempfile.mkdtemp(prefix=f".{key[:16]}-", dir=cache_root())
    except OSError as error:
        print(f"make_font_subsets: no cache ({error}), subsetting into the build folder only")
        entry = None
        os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
        staged = tempfile.mkdtemp(prefix=".fonts-", dir=os.path.dirname(os.path.abspath(out)))
    try:
        count = make_subsets(staged, jobs)
        seal(staged, key)
    except BaseException as error:
        shutil.rmtree(staged, ignore_errors=True)
        if isinstance(error, RuntimeError):
            sys.exit(f"make_font_subsets: {error}")
        raise
    if entry and publish(staged, entry, key):
        replace_folder(entry, out, move=False)
    else:
        replace_folder(staged, out, move=True)
    print(f"make_font_subsets: {count} subsets" + (f", kept in {entry}" if entry else ""))


if __name__ == "__main__":
    main()
