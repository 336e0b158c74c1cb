# Sourced by run.sh and test.sh: one build folder with one set of options,
# and compiler results cached by paths relative to the checkout, so the two
# commands (and any clone, a CI checkout included) reuse each other's objects.
root=${root:?}
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
build=${VELUMI_BUILD_DIR:-build}
configure_build() {
  cmake -S . -B "$build" -G Ninja -DVELUMI_TESTS=ON -DVELUMI_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
}
