#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Velumi and starts it headless with its
# embedded defaults. Extra arguments go to the executable.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh
# The test command's folder, options and compiler-cache settings: whichever
# of the two runs second reuses what the first compiled.
source scripts/build-settings.sh
source scripts/allowed-cpus.sh
configure_build
cmake --build "$build" -j "$(allowed_cpus)" --target velumi
exec "$build/shell/velumi" --headless "$@"
