#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer into build-fuzz and runs
# each for the given number of seconds (default 60). Exits non-zero on a
# crash, a leak, a hang (10 s per input) or undefined behaviour; reproducers
# are left in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh 60
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
build="$root/build-fuzz"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=/usr/bin/clang -DCMAKE_CXX_COMPILER=/usr/bin/clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELUMI_TESTS=OFF -DVELUMI_BASE_ONLY=OFF -DVELUMI_FUZZ=ON >/dev/null

# target, binary path under the build, seed folder
targets=(
  "velumi-json-fuzz base/json/fuzz/velumi-json-fuzz base/json/fuzz/seeds"
  "velumi-image-fuzz base/image/fuzz/velumi-image-fuzz base/image/fuzz/seeds"
  "velumi-redaction-fuzz base/text/fuzz/velumi-redaction-fuzz base/text/fuzz/seeds"
  "velumi-ml-safetensors-fuzz ml/velumi-ml-safetensors-fuzz ml/common/fuzz/corpus"
  "velumi-rpc-framing-fuzz rpc/velumi-rpc-framing-fuzz rpc/server/fuzz/seeds"
)
names=()
for t in "${targets[@]}"; do names+=("${t%% *}"); done
cmake --build "$build" --target "${names[@]}" -j "${VELUMI_FUZZ_JOBS:-$(nproc)}"

mkdir -p "$build/artifacts" "$build/logs"
# The targets run side by side, as many at a time as there are cores: each
# is one single-threaded process, so the time is seconds × ⌈targets / cores⌉.
run_target() {
  local name=$1 binary=$2 seeds=$3
  # The corpus starts from the seeds kept in the tree and grows in the build dir.
  local corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  cp -n "$root/$seeds"/* "$corpus"/ 2>/dev/null || true
  "$build/$binary" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$build/artifacts/$name-" -print_final_stats=1 \
    "$corpus" >"$build/logs/$name.log" 2>&1
}

slots=${VELUMI_FUZZ_JOBS:-$(nproc)}
pids=() ; running_names=() ; failed=0
finish_one() {
  local pid=$1 name=$2
  if wait "$pid"; then status=ok; else status=FAILED; failed=1; fi
  echo "fuzzing $name for $seconds s: $status"
  tail -n 12 "$build/logs/$name.log"
}
for t in "${targets[@]}"; do
  read -r name binary seeds <<<"$t"
  if ((${#pids[@]} >= slots)); then
    finish_one "${pids[0]}" "${running_names[0]}"
    pids=("${pids[@]:1}") ; running_names=("${running_names[@]:1}")
  fi
  run_target "$name" "$binary" "$seeds" &
  pids+=($!) ; running_names+=("$name")
done
for i in "${!pids[@]}"; do finish_one "${pids[$i]}" "${running_names[$i]}"; done
exit "$failed"
