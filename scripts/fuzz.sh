#!/usr/bin/env bash
# Builds every libFuzzer target (see cmake/VelumiFuzz.cmake) with clang 19
# into build-fuzz and runs them all side by side for the given number of
# seconds (default VELUMI_FUZZ_SECONDS, else 180: on a cold 2-core machine
# the build takes about six minutes, the whole phase about nine). Each
# target starts from the seeds kept in the tree; the corpus it grows stays in
# build-fuzz/corpus/<target>. Exits non-zero on a crash, undefined
# behaviour, a leak, a hang or memory beyond 1 GiB; the reproducer is kept in
# build-fuzz/artifacts/<target>/ and its path printed. A target that ran no
# input fails the run too.
#
#   scripts/fuzz.sh 60
#   VELUMI_FUZZ_JOBS=2 scripts/fuzz.sh 30     # build with two jobs
#   build-fuzz/fuzz/velumi-toml-fuzz build-fuzz/artifacts/velumi-toml-fuzz/crash-…   # replay
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-${VELUMI_FUZZ_SECONDS:-180}}
build=${VELUMI_FUZZ_BUILD_DIR:-$root/build-fuzz}
source "$root/scripts/allowed-cpus.sh"
cores=$(allowed_cpus)
jobs=${VELUMI_FUZZ_JOBS:-$cores}

for tool in clang-19 clang++-19; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

start=$(date +%s)
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER="$(command -v clang-19)" -DCMAKE_CXX_COMPILER="$(command -v clang++-19)" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELUMI_TESTS=OFF -DVELUMI_BASE_ONLY=OFF -DVELUMI_FUZZ=ON >/dev/null

# One line per target: name, seed folder, extra options (tab-separated).
names=() seeds=() options=()
while IFS=$'\t' read -r name seed extra; do
  [[ -n "$name" ]] || continue
  names+=("$name") seeds+=("$seed") options+=("$extra")
done <"$build/fuzz-targets.txt"
if (( ${#names[@]} == 0 )); then
  echo "fuzz: $build/fuzz-targets.txt lists no target" >&2
  exit 1
fi
cmake --build "$build" --target "${names[@]}" -j "$jobs"
echo "fuzz: built ${#names[@]} targets in $(( $(date +%s) - start )) s"

# Every target runs at once, each one process: on a machine with fewer cores
# than targets each gets a share, so an input may take that many times longer
# than the 10 s of one core it is allowed.
shares=$(( (${#names[@]} + cores - 1) / cores ))
timeout=$(( 10 * shares ))
# Undefined behaviour stops the target like a crash (the build aborts on it
# too); a smaller quarantine keeps a dozen sanitised processes in memory;
# fuzz-asan.supp names the system library's own faults that are not ours.
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=quarantine_size_mb=64:detect_stack_use_after_return=0:suppressions=$root/scripts/fuzz-asan.supp
symbolizer=$(command -v llvm-symbolizer-19 || true)
[[ -z "$symbolizer" ]] || export ASAN_SYMBOLIZER_PATH="$symbolizer"

mkdir -p "$build/logs"
marker="$build/logs/.run-start"
touch "$marker"
pids=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/artifacts/$name"
  cp -n "${seeds[$i]}"/* "$corpus"/ 2>/dev/null || true
  # shellcheck disable=SC2086  # the extra options are words
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=1024 -max_len=65536 \
    -artifact_prefix="$build/artifacts/$name/" -print_final_stats=1 ${options[$i]} \
    "$corpus" >"$build/logs/$name.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  log="$build/logs/$name.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  # A target that tried no input has not been fuzzed: a failure too.
  if [[ $status == ok && ! ${runs:-0} =~ ^[1-9][0-9]*$ ]]; then status="FAILED (it ran no input)"; failed=1; fi
  echo "fuzz: $name: $status, ${runs:-?} inputs in $seconds s, corpus $(ls "$build/corpus/$name" | wc -l) files"
  if [[ $status == FAILED* ]]; then
    grep -E "ERROR:|SUMMARY:|runtime error:|fuzz check failed" "$log" | head -n 5 || true
    find "$build/artifacts/$name" -type f -newer "$marker" -printf "fuzz:   reproducer %p\n"
    echo "fuzz:   log $log"
  fi
done
exit "$failed"
