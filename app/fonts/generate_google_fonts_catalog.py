#!/usr/bin/python3
"""Writes app/fonts/google_fonts_catalog.json, the Google Fonts catalogue the
program carries, from the family metadata of one pinned npm package.

    app/fonts/generate_google_fonts_catalog.py            # fetches the package with `npm pack`
    app/fonts/generate_google_fonts_catalog.py --tarball google-font-metadata-6.0.8.tgz

The package's "data/api-response.json" gives every family with its
category, subsets and variants ("regular", "italic", "700", "700italic"),
and "data/variable.json" the axes of the variable families. The file names
are derived the way the collection's repository names its files:

- a static family: the family without spaces, "-", the weight's name
  ("Thin" … "Black", "Regular" for 400) and "Italic" for italic styles
  ("Italic" alone for 400 italic), ".ttf";
- a variable family: the family without spaces, "-Italic" for the italic
  file, then its axis tags other than "ital" in ASCII order in brackets,
  ".ttf" ("Nunito[wght].ttf", "Nunito-Italic[wght].ttf"). Every weight of
  its weight axis is listed with that one file, in steps of 100, and also 1
  and 1000 where the axis reaches them.

Families are listed by name without regard to case ("Abel" before "AR One
Sans"); variants normal first, then italic, each by weight. The output is
indented by two spaces and ends with a new line.
"""

import argparse
import base64
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile

PACKAGE = "google-font-metadata"
VERSION = "6.0.8"
INTEGRITY = "sha512-6P2rhlrV0AoTTMrEf+1h7azRjQiMMcZ8RpV+NuxGPaOKhwwpbqsE3HsQY01PYYa/KJbf6UxuyVlcVVGzK3ywfw=="

WEIGHT_NAMES = {
    100: "Thin", 200: "ExtraLight", 300: "Light", 400: "Regular", 500: "Medium",
    600: "SemiBold", 700: "Bold", 800: "ExtraBold", 900: "Black",
}


def fetch_tarball(folder):
    subprocess.run(["npm", "pack", f"{PACKAGE}@{VERSION}", "--pack-destination", folder, "--silent"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(folder, f"{PACKAGE}-{VERSION}.tgz")


def check_integrity(data):
    algorithm, expected = INTEGRITY.split("-", 1)
    digest = base64.b64encode(hashlib.new(algorithm, data).digest()).decode()
    if digest != expected:
        sys.exit(f"{PACKAGE}@{VERSION}: tarball digest {digest} is not the pinned {expected}")


def read_package(tarball_bytes):
    with tarfile.open(fileobj=io.BytesIO(tarball_bytes), mode="r:gz") as tar:
        def load(name):
            return json.load(tar.extractfile(f"package/data/{name}"))
        return load("api-response.json"), load("variable.json")


def parse_api_variant(text):
    """("regular" | "italic" | "700" | "700italic") -> (style, weight)."""
    if text == "regular":
        return "normal", 400
    if text == "italic":
        return "italic", 400
    if text.endswith("italic"):
        return "italic", int(text[: -len("italic")])
    return "normal", int(text)


def static_filename(stem, style, weight):
    name = WEIGHT_NAMES.get(weight, str(weight))
    if style == "italic":
        name = "Italic" if weight == 400 else name + "Italic"
    return f"{stem}-{name}.ttf"


def variable_weights(axes, api_weights):
    axis = axes.get("wght")
    if not axis:
        return sorted(api_weights)
    low, high = float(axis["min"]), float(axis["max"])
    weights = [w for w in range(100, 1000, 100) if low <= w <= high]
    if low <= 1:
        weights.insert(0, 1)
    if high >= 1000:
        weights.append(1000)
    return weights


def entry(family, variable):
    stem = family["family"].replace(" ", "")
    styles = {}
    for text in family["variants"]:
        style, weight = parse_api_variant(text)
        styles.setdefault(style, set()).add(weight)
    variants = []
    for style in ("normal", "italic"):
        if style not in styles:
            continue
        if variable:
            tags = ",".join(sorted(tag for tag in variable["axes"] if tag != "ital"))
            filename = f"{stem}{'-Italic' if style == 'italic' else ''}[{tags}].ttf"
            for weight in variable_weights(variable["axes"], styles[style]):
                variants.append({"style": style, "weight": weight, "filename": filename})
        else:
            for weight in sorted(styles[style]):
                variants.append({"style": style, "weight": weight, "filename": static_filename(stem, style, weight)})
    return {
        "family": family["family"],
        "category": family["category"],
        "subsets": family["subsets"],
        "variants": variants,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarball", help=f"{PACKAGE}-{VERSION}.tgz, instead of fetching it with npm")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      "google_fonts_catalog.json"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = args.tarball or fetch_tarball(folder)
        with open(path, "rb") as f:
            data = f.read()
    check_integrity(data)
    api, variable = read_package(data)
    by_family = {v["family"]: v for v in variable.values()}
    fonts = [entry(family, by_family.get(family["family"])) for family in api]
    fonts = [font for font in fonts if font["variants"]]
    fonts.sort(key=lambda font: (font["family"].lower(), font["family"]))
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        json.dump({"fonts": fonts}, f, indent=2, ensure_ascii=False)
        f.write("\n")
    variants = sum(len(font["variants"]) for font in fonts)
    print(f"{args.out}: {len(fonts)} families, {variants} variants from {PACKAGE}@{VERSION}")


if __name__ == "__main__":
    main()
