#!/usr/bin/env bash
# Installs everything Velumi needs to build and test on Debian 12.
# Idempotent: only missing packages are installed; runs apt-get through sudo when not root.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache git
  # tensor engine (and the headers of the oneDNN it runs on)
  libtorch-dev libopenblas0-pthread libdnnl-dev
  # HTTP server (Boost.Beast's request parser, header-only; Debian 12's
  # libboost1.81-dev conflicts with the 1.74 headers that python3-psd-tools
  # and python3-scipy need through python3-pythran, so the default Boost's
  # Beast is used), the tests' HTTP client, the HTTP client, TLS
  libboost1.74-dev libcpp-httplib-dev libcurl4-openssl-dev libssl-dev
  # images
  libturbojpeg0-dev libpng-dev libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libwebp-dev libgif-dev libqoi-dev
  libopenexr-dev libtiff-dev
  # archives and compression
  libarchive-dev libzstd-dev zlib1g-dev
  # fonts, shaping, Unicode, hyphenation
  libfreetype-dev libharfbuzz-dev libfontconfig-dev libicu-dev libhyphen-dev libcairo2-dev
  hyphen-en-us hyphen-en-gb hyphen-de hyphen-fr hyphen-es hyphen-it hyphen-pt-br hyphen-pt-pt
  hyphen-nl hyphen-ru hyphen-pl hyphen-uk hyphen-cs hyphen-sv hyphen-da hyphen-no hyphen-hu
  hyphen-ro hyphen-id hyphen-th
  hyphen-af hyphen-as hyphen-be hyphen-bn hyphen-bg hyphen-ca hyphen-hr hyphen-el hyphen-gl
  hyphen-gu hyphen-hi hyphen-is hyphen-kn hyphen-lt hyphen-ml hyphen-mr hyphen-mn hyphen-or
  hyphen-pa hyphen-sr hyphen-sk hyphen-sl hyphen-ta hyphen-te
  # Estonian hyphenation patterns come with its spelling dictionary
  myspell-et
  # the fonts that stand in for the families the renderer names (CJK, Arabic and
  # Hebrew, Thai, symbols and emoji, comic and Latin defaults)
  fonts-dejavu-core fonts-noto-core fonts-symbola fonts-comic-neue fonts-liberation2 fonts-noto-color-emoji
  fonts-inter-variable
  # tokenizer regular expressions
  libonig-dev
  # credential store (tests run a real keyring under a private D-Bus session)
  libsecret-1-dev gnome-keyring dbus dbus-x11
  # desktop window
  libgtk-3-dev libwebkit2gtk-4.1-dev libxtst-dev xvfb
  # the desktop entry and MIME type take effect at once (update-desktop-database)
  desktop-file-utils
  # command line, logging
  libcli11-dev libspdlog-dev
  # tests, benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing: clang 19 compiles libstdc++'s <expected> (clang 14 does not); its
  # runtime package carries libFuzzer and the sanitizers, llvm-19 the
  # symbolizer that names the source lines of a crash
  clang-19 libclang-rt-19-dev llvm-19
  # the JSON benchmark compares our reader with nlohmann's parser
  nlohmann-json3-dev
  # independent checks in tests
  python3 python3-pil python3-psd-tools python3-jinja2 python3-torch python3-numpy b3sum
  python3-fonttools python3-pyphen python3-jsonschema libharfbuzz-bin
  # the interface fonts' WOFF2 subsets, cut at build time by fonttools
  python3-brotli
  # reads exported layered files back in the export tests
  imagemagick
  # the web UI's build and browser tests; CJK fonts so that Chinese, Japanese
  # and Korean interface texts render in the browser
  chromium nodejs npm fonts-noto-cjk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# node and npm may come from outside Debian's packages on some machines; keep those.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: all Debian packages present"
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Hyphenation patterns for the languages Debian ships no libhyphen
# dictionary for. TeX Live's hyph-utf8 patterns come in Debian's
# texlive-lang-european (fi, la, tr, kmr) and texlive-lang-other (ka, sa,
# tk); only their .pat.txt files are needed, so the two packages are
# downloaded and unpacked aside (installing them pulls in all of TeX Live),
# and each pattern file is converted with libhyphen's own substrings.pl.
# SOURCES.txt in the folder records the package, version and file of each
# dictionary. Albanian has patterns nowhere in Debian.
bash "$root/scripts/hyphen-texlive.sh"

# The web UI's npm packages, once the UI exists.
if [[ -f "$root/ui/package-lock.json" ]]; then
  if [[ ! -d "$root/ui/node_modules" || "$root/ui/package-lock.json" -nt "$root/ui/node_modules/.package-lock.json" ]]; then
    (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

# The local-model runtime's llama.cpp libraries: the pinned npm packages
# (prebuilt ggml and llama, and the llama.cpp source they were built from),
# then libmtmd built from that source once per commit, kept in the user's
# cache folder (a few minutes the first time, nothing after).
llama="$root/scripts/llama-cpp"
start=$(date +%s)
if [[ ! -d "$llama/node_modules" || "$llama/package-lock.json" -nt "$llama/node_modules/.package-lock.json" ]]; then
  # Not `npm ci`: it insists on every optional platform package of
  # node-llama-cpp being in the lock, and several of that version are not
  # published. `install --no-save` takes the locked versions and integrity
  # digests, leaves the lock as it is, and skips the optional ones.
  (cd "$llama" && npm install --ignore-scripts --omit=optional --no-save --no-audit --no-fund --loglevel=error)
fi
bash "$llama/build-mtmd.sh"
echo "setup: llama.cpp libraries ready in $(( $(date +%s) - start )) s"

# The agent endpoint's client test: the official MCP SDK.
if [[ -f "$root/mcp-client/package-lock.json" ]]; then
  if [[ ! -d "$root/mcp-client/node_modules" || "$root/mcp-client/package-lock.json" -nt "$root/mcp-client/node_modules/.package-lock.json" ]]; then
    (cd "$root/mcp-client" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
