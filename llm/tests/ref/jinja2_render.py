"""Renders template cases with Debian's python3-jinja2, the reference of
Velumi's template engine, in the environment chat templates render in:
Jinja2's default environment with the loop controls, whose `trim` filter
takes exactly one argument and trims Unicode white space.

    jinja2_render.py CASES RESULTS

CASES is a JSON array of {"template", "context", "strip_suffix"}; RESULTS
gets a JSON array of {"ok", "text"}: the rendered text (with every trailing
copy of "strip_suffix" removed), or the exception's type and message.
"""

import json
import sys

import jinja2

# The White_Space property (Python's str.strip also takes U+001C..U+001F).
WHITE_SPACE = "\t\n\v\f\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"


def trim(value):
    return str(value).strip(WHITE_SPACE)


def render(env, case):
    try:
        text = env.from_string(case["template"]).render(**case["context"])
    except Exception as e:  # every failure is a result the engine must match
        return {"ok": False, "text": f"{type(e).__name__}: {e}"}
    suffix = case.get("strip_suffix") or ""
    while suffix and text.endswith(suffix):
        text = text[: -len(suffix)]
    return {"ok": True, "text": text}


def main(cases_path, results_path):
    env = jinja2.Environment(extensions=["jinja2.ext.loopcontrols"])
    env.filters["trim"] = trim
    with open(cases_path, encoding="utf-8") as f:
        cases = json.load(f)
    results = [render(env, case) for case in cases]
    with open(results_path, "w", encoding="utf-8") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
