#!/usr/bin/python3
"""Writes the small fonts the font tests use into a folder (argument 1).

Each font has box glyphs for a known set of characters, so a test knows
exactly what it covers, which names it carries and how wide its glyphs are
(every glyph advances 500 units; units per em as listed).

    make_test_fonts.py OUT_DIR
"""

import os
import struct
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTCollection, TTFont

ASCII = [chr(c) for c in range(0x21, 0x7F)]

# file, family, style, PostScript name, weight class, italic, characters, units per em
FONTS = [
    ("symbol.ttf", "Segoe UI Symbol", "Regular", "SegoeUISymbol", 400, False, ["\u2605", "\u2713"], 1000),
    ("arial.ttf", "Arial", "Regular", "ArialMT", 400, False, ASCII, 2048),
    ("opensans.ttf", "Open Sans", "Regular", "OpenSans-Regular", 400, False, ASCII, 1000),
    ("zilla.ttf", "Zilla", "Regular", "Zilla-Regular", 400, False, ASCII, 1000),
    ("abc.ttf", "abc", "Regular", "abc-Regular", 400, False, ASCII, 1000),
    ("cover0.ttf", "Cover Zero", "Regular", "CoverZero", 400, False, ["a", "b", "c", " "], 1000),
    ("cover1.ttf", "Cover One", "Regular", "CoverOne", 400, False, ["x", "y"], 1000),
    ("cover2.ttf", "Cover Two", "Regular", "CoverTwo", 400, False, ["x", "z"], 1000),
    ("heavy.ttf", "Heavy Test", "Bold Italic", "HeavyTest-BoldItalic", 700, True, ["a"], 1000),
]

# A collection of two faces.
COLLECTION = ("pair.ttc", [
    ("Pair One", "Regular", "PairOne", 400, False, ["p"], 1000),
    ("Pair Two", "Regular", "PairTwo", 400, False, ["q"], 1000),
])


def box_glyph():
    pen = TTGlyphPen(None)
    pen.moveTo((50, 0))
    pen.lineTo((50, 700))
    pen.lineTo((450, 700))
    pen.lineTo((450, 0))
    pen.closePath()
    return pen.glyph()


def build(family, style, ps_name, weight, italic, chars, upem):
    names = [".notdef"] + [f"uni{ord(c):04X}" for c in chars]
    fb = FontBuilder(upem, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({ord(c): f"uni{ord(c):04X}" for c in chars})
    fb.setupGlyf({name: box_glyph() for name in names})
    fb.setupHorizontalMetrics({name: (500, 50) for name in names})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": family, "styleName": style, "psName": ps_name,
                       "fullName": f"{family} {style}", "uniqueFontIdentifier": ps_name})
    fs_selection = 0x01 if italic else 0x40
    if weight >= 700 and not italic:
        fs_selection = 0x20
    elif weight >= 700:
        fs_selection |= 0x20
    fb.setupOS2(usWeightClass=weight, fsSelection=fs_selection, sTypoAscender=800, sTypoDescender=-200,
                usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.setupHead(unitsPerEm=upem, macStyle=(0x02 if italic else 0) | (0x01 if weight >= 700 else 0))
    return fb.font


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for file, *row in FONTS:
        build(*row).save(os.path.join(out, file))
    collection = TTCollection()
    collection.fonts = [build(*row) for row in COLLECTION[1]]
    collection.save(os.path.join(out, COLLECTION[0]))
    # Not in the folder the database reads: loaded as bytes by the tests.
    extra = os.path.join(out, "bytes")
    os.makedirs(extra, exist_ok=True)
    build("Bytes Only", "Regular", "BytesOnly", 400, False, ["b"], 1000).save(os.path.join(extra, "bytes_only.ttf"))
    # 0 units per em: built with 1000, then the head table's field is zeroed.
    path = os.path.join(extra, "zero_upem.ttf")
    build("Zero Em", "Regular", "ZeroEm", 400, False, ["a"], 1000).save(path)
    with open(path, "r+b") as f:
        data = f.read()
        font = TTFont(path)
        offset = font.reader.tables["head"].offset
        f.seek(offset + 18)
        f.write(struct.pack(">H", 0))


if __name__ == "__main__":
    main()
