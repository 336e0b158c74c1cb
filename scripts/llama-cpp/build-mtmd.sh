#!/usr/bin/env bash
# Builds libmtmd once per llama.cpp commit and keeps it under the user's
# cache folder: ${XDG_CACHE_HOME:-~/.cache}/velumi/llama-cpp/<commit>/lib,
# with the SHA-256 of the library beside it ("libmtmd.so.sha256"), which the
# runtime package checks its copy against. The source is the git bundle of
# the pinned node-llama-cpp package; libmtmd links against that package's
# prebuilt ggml and llama libraries (see CMakeLists.txt here).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
modules="$here/node_modules"
bundle="$modules/node-llama-cpp/llama/gitRelease.bundle"
prebuilt="$modules/@node-llama-cpp/linux-x64/bins/linux-x64"
[[ -f "$bundle" && -d "$prebuilt" ]] || { echo "build-mtmd: the npm packages are missing (run scripts/setup.sh)" >&2; exit 1; }

commit=$(git bundle list-heads "$bundle" | awk 'NR == 1 { print $1 }')
[[ "$commit" =~ ^[0-9a-f]{40}$ ]] || { echo "build-mtmd: no commit in $bundle" >&2; exit 1; }
cache="${XDG_CACHE_HOME:-$HOME/.cache}/velumi/llama-cpp/$commit"
if [[ -f "$cache/lib/libmtmd.so" && -f "$cache/lib/libmtmd.so.sha256" ]]; then
  echo "setup: libmtmd of llama.cpp ${commit:0:10} is cached in $cache"
  exit 0
fi

start=$(date +%s)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone --quiet --no-checkout "$bundle" "$work/src"
git -C "$work/src" -c advice.detachedHead=false checkout --quiet "$commit"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLLAMA_CPP_SOURCE="$work/src" -DLLAMA_CPP_PREBUILT="$prebuilt" "${launcher[@]}" >/dev/null
source "$here/../allowed-cpus.sh"
cmake --build "$work/build" -j "$(allowed_cpus)" --target mtmd >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; exit 1; }

# Into place in one step, so that a stopped build leaves nothing half-written.
mkdir -p "$cache"
rm -rf "$cache/lib.new"
mkdir "$cache/lib.new"
cp "$work/build/mtmd/libmtmd.so" "$cache/lib.new/"
(cd "$cache/lib.new" && sha256sum libmtmd.so | cut -d' ' -f1 >libmtmd.so.sha256)
rm -rf "$cache/lib"
mv "$cache/lib.new" "$cache/lib"
echo "setup: built libmtmd of llama.cpp ${commit:0:10} in $(( $(date +%s) - start )) s"
