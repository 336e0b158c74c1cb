"""Times python3-jinja2 on one template case, for the template-engine
benchmark (bench/chat_template_bench.cpp): compiling and rendering per call
(`Environment.from_string(t).render(...)`) and rendering a compiled template,
in the chat-template environment of jinja2_render.py.

    jinja2_bench.py CASE

CASE is a JSON object {"template", "context"}. Prints one JSON object with
the best per-call time of each, in microseconds, and the rendered length.
"""

import json
import sys
import timeit

import jinja2

from jinja2_render import trim


def best_per_call(function, number, repeat=5):
    return min(timeit.repeat(function, number=number, repeat=repeat)) / number * 1e6


def main(case_path):
    env = jinja2.Environment(extensions=["jinja2.ext.loopcontrols"])
    env.filters["trim"] = trim
    with open(case_path, encoding="utf-8") as f:
        case = json.load(f)
    source = case["template"]
    context = case["context"]
    compiled = env.from_string(source)
    result = {
        "compile_render_us": best_per_call(lambda: env.from_string(source).render(**context), 50),
        "render_us": best_per_call(lambda: compiled.render(**context), 1000),
        "length": len(compiled.render(**context).encode("utf-8")),
    }
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv[1])
