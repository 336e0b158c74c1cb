#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Velumi with its tests and runs them all.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# setup.sh below installs everything the tests use, so a test that finds
# something missing has found a fault of the setup or of the test: under
# this mode its skip fails it with its reason (base/tests/missing_environment.h,
# cmake/TestEnvironment.cmake, ui/e2e/harness.mjs), and so does a test that
# configuring would leave out. A test binary run by hand still skips.
export VELUMI_REQUIRE_TEST_ENVIRONMENT="${VELUMI_REQUIRE_TEST_ENVIRONMENT:-1}"

start=$(date +%s)
bash scripts/setup.sh
echo "setup wall time: $(( $(date +%s) - start )) s"

source scripts/allowed-cpus.sh
jobs=$(allowed_cpus)
source scripts/build-settings.sh

start=$(date +%s)
configure_build
cmake --build "$build" -j "$jobs"
echo "build wall time: $(( $(date +%s) - start )) s"

# The base library again under ThreadSanitizer: its thread kit is the ground
# every thread in the program stands on. setarch -R: TSan wants a fixed layout.
start=$(date +%s)
cmake -S . -B "$build-tsan" -G Ninja -DVELUMI_TESTS=ON -DVELUMI_BASE_ONLY=ON -DVELUMI_SANITIZE=thread >/dev/null
cmake --build "$build-tsan" -j "$jobs"
setarch "$(uname -m)" -R ctest --test-dir "$build-tsan" --output-on-failure --no-tests=error --timeout 600 -j "$jobs"
echo "tsan build and test wall time: $(( $(date +%s) - start )) s"

# Every reader of outside input under libFuzzer, side by side for a bounded
# time (VELUMI_FUZZ_SECONDS, 180 by default: build and run take about nine
# minutes on two cores).
# A finding fails the run, but only after the tests below have run too.
start=$(date +%s)
fuzz_status=0
bash scripts/fuzz.sh "${VELUMI_FUZZ_SECONDS:-180}" || fuzz_status=$?
echo "fuzz wall time: $(( $(date +%s) - start )) s"

start=$(date +%s)
# CTest runs the web interface's tests too: its unit tables (ui-unit) and the
# browser test (ui-browser), whose screenshots land in "$build/ui-screens".
# Tests run side by side: a libtorch process that also starts a thread per
# core oversubscribes the machine and runs several times slower.
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
ctest --test-dir "$build" --output-on-failure --no-tests=error --timeout 600 -j "$jobs"
echo "test wall time: $(( $(date +%s) - start )) s"
if (( fuzz_status != 0 )); then
  echo "the fuzz pass failed (exit $fuzz_status): see its reproducers above" >&2
  exit "$fuzz_status"
fi
