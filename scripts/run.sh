#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Velumi and starts it headless with its
# embedded defaults. Extra arguments go to the executable.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh
# A folder of its own: the test build has other flags, and sharing one folder
# would rebuild everything each time the two commands alternate.
build=${VELUMI_BUILD_DIR:-build-run}
cmake -S . -B "$build" -G Ninja -DVELUMI_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target velumi
exec "$build/shell/velumi" --headless "$@"
