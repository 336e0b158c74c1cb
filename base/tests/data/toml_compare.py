# Compares our TOML reader's view of a document (a tagged JSON dump written
# by the test) with Python's tomllib reading the same file.
# usage: toml_compare.py <file.toml> <dump.json> [<file.toml> <dump.json> ...];
# prints one line per pair: "same" or the difference.
import json
import math
import sys
import tomllib


def ours(node):
    kind, value = node["t"], node["v"]
    if kind == "table":
        return {k: ours(v) for k, v in value.items()}
    if kind == "array":
        return [ours(v) for v in value]
    if kind == "int":
        return int(value)
    if kind == "float":
        return float(value)
    if kind == "datetime":
        return "<datetime>"
    return value


def theirs(node):
    if isinstance(node, dict):
        return {k: theirs(v) for k, v in node.items()}
    if isinstance(node, list):
        return [theirs(v) for v in node]
    if type(node).__module__ == "datetime":
        return "<datetime>"
    return node


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


for toml_path, dump_path in zip(sys.argv[1::2], sys.argv[2::2]):
    with open(toml_path, "rb") as f:
        reference = theirs(tomllib.load(f))
    with open(dump_path) as f:
        mine = ours(json.load(f))
    print("same" if same(mine, reference) else f"{toml_path} differs: ours {mine!r} tomllib {reference!r}")
