#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Velumi with its tests and runs them all.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh

jobs=$(nproc)
build=${VELUMI_BUILD_DIR:-build}

start=$(date +%s)
cmake -S . -B "$build" -G Ninja -DVELUMI_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
echo "build wall time: $(( $(date +%s) - start )) s"

# The base library again under ThreadSanitizer: its concurrency kit is the
# ground every thread in the program stands on.
start=$(date +%s)
cmake -S . -B "$build-tsan" -G Ninja -DVELUMI_TESTS=ON -DVELUMI_BASE_ONLY=ON -DVELUMI_SANITIZE=thread >/dev/null
cmake --build "$build-tsan" -j "$jobs"
echo "tsan build wall time: $(( $(date +%s) - start )) s"

start=$(date +%s)
ctest --test-dir "$build" --output-on-failure -j "$jobs"
# TSan needs the address space layout it expects; keep ASLR entropy it can handle.
setarch "$(uname -m)" -R ctest --test-dir "$build-tsan" --output-on-failure -j "$jobs"
echo "test wall time: $(( $(date +%s) - start )) s"
