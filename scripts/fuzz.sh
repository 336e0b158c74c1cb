#!/usr/bin/env bash
# Builds the JSON fuzz target with clang and libFuzzer into build-fuzz and runs
# it for the given number of seconds (default 60). Exits non-zero on a crash,
# a leak, a hang (10 s per input) or undefined behaviour; the reproducer is
# left in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh 60
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
build="$root/build-fuzz"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=/usr/bin/clang -DCMAKE_CXX_COMPILER=/usr/bin/clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELUMI_BASE_ONLY=ON -DVELUMI_TESTS=OFF -DVELUMI_FUZZ=ON >/dev/null
cmake --build "$build" --target velumi-json-fuzz -j "${VELUMI_FUZZ_JOBS:-4}"

# The corpus starts from the seeds kept in the tree and grows in the build dir.
corpus="$build/corpus"
mkdir -p "$corpus" "$build/artifacts"
cp -n "$root"/base/json/fuzz/seeds/* "$corpus"/ 2>/dev/null || true

"$build/base/json/fuzz/velumi-json-fuzz" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 \
  "$corpus"
