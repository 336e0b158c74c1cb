#!/usr/bin/python3
"""Checks a folder that make_font_subsets.py wrote:

- every code point a family's font covers inside the family's slices is in
  exactly one of its subsets, and no subset holds any other;
- each @font-face's unicode-range is exactly its file's cmap, and every file
  has one face;
- a subset keeps layout features beyond fonttools' default list;
- a subset of each font file holds the same tables as `pyftsubset` cuts
  with the options named in make_font_subsets.subset_options.

    check_font_subsets.py <folder>

Prints each fault and exits with 1 when there is one.
"""

import collections
import os
import re
import subprocess
import sys
import tempfile

from fontTools import subset
from fontTools.ttLib import TTFont

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_font_subsets as fonts  # noqa: E402

FACE = re.compile(r"@font-face \{(.*?)\}", re.S)
FIELD = re.compile(r"^\s*([a-z-]+):\s*(.*?);\s*$", re.M)


def points_of(unicode_range):
    """The code points of a CSS unicode-range list ("U+41-5A, U+61")."""
    points = set()
    for item in unicode_range.split(","):
        first, _, last = item.strip().removeprefix("U+").partition("-")
        points.update(range(int(first, 16), int(last or first, 16) + 1))
    return points


def read_faces(folder):
    """family, weight, file name and code points of each @font-face."""
    with open(os.path.join(folder, "faces.css"), encoding="utf-8") as f:
        css = f.read()
    faces = []
    for block in FACE.findall(css):
        fields = dict(FIELD.findall(block))
        name = re.fullmatch(r'url\("/fonts/([^"]+)"\) format\("woff2"\)', fields["src"]).group(1)
        faces.append((fields["font-family"].strip('"'), fields["font-weight"], name,
                      points_of(fields["unicode-range"])))
    return faces


def cmap_of(path):
    font = TTFont(path, lazy=True)
    try:
        if font.flavor != "woff2":
            raise ValueError(f"{os.path.basename(path)} is {font.flavor or 'sfnt'}, not woff2")
        return set(font.getBestCmap())
    finally:
        font.close()


def check_faces(folder, faces, faults):
    names = [name for _, _, name, _ in faces]
    files = sorted(n for n in os.listdir(folder) if n.endswith(".woff2"))
    for name in sorted(set(names) - set(files)):
        faults.append(f"faces.css names {name}, which the folder lacks")
    for name in sorted(set(files) - set(names)):
        faults.append(f"{name} has no face in faces.css")
    for name in sorted({n for n in names if names.count(n) > 1}):
        faults.append(f"faces.css names {name} more than once")
    cmaps = {}
    for family, _, name, points in faces:
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            continue
        cmaps[name] = cmap_of(path)
        if cmaps[name] != points:
            faults.append(f"{name}: unicode-range and cmap differ at "
                          f"{sorted(cmaps[name] ^ points)[:10]}")
    return cmaps


def check_coverage(faces, cmaps, faults):
    for family, slug, path, number, weight, _ in fonts.FAMILIES:
        source = TTFont(path, fontNumber=number, lazy=True)
        covered = set(source.getBestCmap())
        source.close()
        wanted = {p for part in fonts.split_points(covered, fonts.slices_of(slug)) for p in part}
        held = collections.Counter()
        for face_family, face_weight, name, _ in faces:
            if face_family != family:
                continue
            if face_weight != weight:
                faults.append(f"{name}: weight {face_weight}, {family} has {weight}")
            held.update(cmaps.get(name, ()))
        twice = sorted(p for p, n in held.items() if n > 1)
        missing = sorted(wanted - set(held))
        extra = sorted(set(held) - wanted)
        for what, points in (("in more than one subset", twice), ("in no subset", missing),
                             ("outside the slices", extra)):
            if points:
                faults.append(f"{family}: {len(points)} code points {what}: "
                              + ", ".join(f"U+{p:X}" for p in points[:10]))


def feature_tags(font):
    return {record.FeatureTag for record in font["GSUB"].table.FeatureList.FeatureRecord} if "GSUB" in font else set()


def check_features(folder, faults):
    """inter-0 keeps the source's stylistic features, which fonttools drops by default."""
    source = TTFont(fonts.INTER, lazy=True)
    beyond_default = feature_tags(source) - set(subset.Options().layout_features)
    kept = feature_tags(TTFont(os.path.join(folder, "inter-0.woff2"), lazy=True))
    if beyond_default and not beyond_default & kept:
        faults.append(f"inter-0.woff2 keeps none of {sorted(beyond_default)}: layout features were cut")


def tables_of(path):
    font = TTFont(path)
    return {tag: font.reader[tag] for tag in font.reader.keys()}


def check_same_as_pyftsubset(folder, faces, faults):
    """The smallest subset of each font file, cut again by the command-line
    subsetter, has the same tables (the WOFF2 compression level may differ)."""
    source_of = {f[0]: (f[2], f[3]) for f in fonts.FAMILIES}
    smallest = {}
    for face in sorted(faces, key=lambda face: len(face[3]), reverse=True):
        smallest[source_of[face[0]][0]] = face
    for family, _, name, points in smallest.values():
        compare_with_pyftsubset(folder, name, points, *source_of[family], faults)


def compare_with_pyftsubset(folder, name, points, path, number, faults):
    options = fonts.subset_options(number)
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, name)
        subprocess.run(
            [sys.executable, "-m", "fontTools.subset", path, f"--font-number={number}",
             "--unicodes=" + ",".join(f"{p:X}" for p in sorted(points)),
             "--layout-features=" + ",".join(options.layout_features), f"--flavor={options.flavor}",
             "--no-hinting" if not options.hinting else "--hinting",
             "--desubroutinize" if options.desubroutinize else "--no-desubroutinize",
             f"--output-file={out}"],
            check=True)
        expected = tables_of(out)
    got = tables_of(os.path.join(folder, name))
    differing = sorted(tag for tag in expected.keys() | got.keys() if expected.get(tag) != got.get(tag))
    if differing:
        faults.append(f"{name}: tables {differing} differ from pyftsubset's")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    faults = []
    faces = read_faces(folder)
    cmaps = check_faces(folder, faces, faults)
    check_coverage(faces, cmaps, faults)
    check_features(folder, faults)
    check_same_as_pyftsubset(folder, faces, faults)
    for fault in faults:
        print(fault)
    print(f"{len(faces)} faces checked, {len(faults)} faults")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
