#!/usr/bin/python3
"""Runs the benchmarks of one benchmark executable on each CPU path in turn,
so that the paths are measured in one run under the same load:

  native  the processor's own (oneDNN, OpenBLAS and our kernels pick the
          widest vector instructions they know)
  avx2    as on an AVX2-only processor: ONEDNN_MAX_CPU_ISA=AVX2,
          ATEN_CPU_CAPABILITY=avx2, OPENBLAS_CORETYPE=Haswell,
          VELUMI_MAX_CPU_ISA=avx2

A process keeps the vector level it started with (oneDNN fixes its own at
its first use), so each benchmark runs once per path and round in a fresh
process, the paths alternating which goes first; the children inherit the
thread count and CPU affinity given here. A benchmark and its served PyTorch
process take turns on the same cores, so their OpenMP threads wait passively
(OMP_WAIT_POLICY=passive unless set): threads of the idle one spinning at
their barriers took the cores from the other, at 4 threads several times
over. Prints, per benchmark and path,
the path the benchmark reported, the load average when it started, and the
median of each counter over the rounds (with the range when there were
several).

usage: cpu_paths.py [--rounds N] [--paths native,avx2] BENCHMARK [ARGS...]
e.g.   OMP_NUM_THREADS=2 taskset -c 6,7 bench/cpu_paths.py build/bench/ctd_bench --benchmark_filter=ctd_forward
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

LIMITS = ("ONEDNN_MAX_CPU_ISA", "DNNL_MAX_CPU_ISA", "ATEN_CPU_CAPABILITY", "OPENBLAS_CORETYPE", "VELUMI_MAX_CPU_ISA")
PATHS = {
    "native": {},
    "avx2": {"ONEDNN_MAX_CPU_ISA": "AVX2", "ATEN_CPU_CAPABILITY": "avx2", "OPENBLAS_CORETYPE": "Haswell",
             "VELUMI_MAX_CPU_ISA": "avx2"},
}
# Google Benchmark's own members of a result; the rest are counters.
NOT_COUNTERS = {"family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads"}


def environment(path):
    env = {k: v for k, v in os.environ.items() if k not in LIMITS}
    env.update(PATHS[path])
    env.setdefault("OMP_WAIT_POLICY", "passive")
    return env


def listed(benchmark, args):
    out = subprocess.run([benchmark, "--benchmark_list_tests=true", *args], capture_output=True, text=True,
                         check=True)
    return [line for line in out.stdout.splitlines() if line.strip()]


def run_one(benchmark, args, name, path):
    load = os.getloadavg()[0]
    own = [a for a in args if not a.startswith(("--benchmark_filter=", "--benchmark_out"))]
    # The report goes to a file: some benchmarks print to standard output.
    with tempfile.NamedTemporaryFile(suffix=".json") as report_file:
        out = subprocess.run([benchmark, f"--benchmark_filter=^{re.escape(name)}$", *own,
                              f"--benchmark_out={report_file.name}", "--benchmark_out_format=json"],
                             capture_output=True, text=True, env=environment(path))
        if out.returncode != 0:
            sys.stderr.write(out.stderr)
            raise SystemExit(f"{benchmark} failed on {name} ({path})")
        report = json.load(report_file)
    values = {}
    for result in report["benchmarks"]:
        if result.get("error_occurred"):
            raise SystemExit(f"{name} ({path}): {result.get('error_message')}")
        for key, value in result.items():
            if isinstance(value, (int, float)) and key not in NOT_COUNTERS:
                values[key] = float(value)
    return report["context"].get("cpu_path", "(not reported)"), load, values


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("usage: ")[1].splitlines()[0])
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--paths", default="native,avx2")
    parser.add_argument("benchmark")
    parser.add_argument("args", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    paths = options.paths.split(",")
    for path in paths:
        if path not in PATHS:
            raise SystemExit(f"unknown path {path!r}; known: {', '.join(PATHS)}")
    names = listed(options.benchmark, options.args)
    results = {(name, path): {"loads": [], "values": {}, "cpu_path": ""} for name in names for path in paths}
    for round_index in range(options.rounds):
        order = paths if round_index % 2 == 0 else list(reversed(paths))
        for name in names:
            for path in order:
                cpu_path, load, values = run_one(options.benchmark, options.args, name, path)
                entry = results[(name, path)]
                entry["cpu_path"] = cpu_path
                entry["loads"].append(load)
                for key, value in values.items():
                    entry["values"].setdefault(key, []).append(value)
                print(f"# {name} [{path}] round {round_index + 1}: load {load:.1f}", file=sys.stderr, flush=True)
    for name in names:
        print(name)
        for path in paths:
            entry = results[(name, path)]
            loads = entry["loads"]
            print(f"  {path}: {entry['cpu_path']}; load {min(loads):.1f}-{max(loads):.1f}")
            for key, series in sorted(entry["values"].items()):
                text = f"{statistics.median(series):.4g}"
                if len(series) > 1:
                    text += f" ({min(series):.4g}-{max(series):.4g})"
                print(f"    {key:36s} {text}")


if __name__ == "__main__":
    main()
