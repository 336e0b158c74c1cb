#!/usr/bin/env bash
# Builds libhyphen dictionaries from TeX Live's hyph-utf8 patterns for the
# languages Debian ships none for, into $VELUMI_HYPHEN_DIR (default
# ~/.cache/velumi/hyphen): hyph_<code>.dic and SOURCES.txt. Idempotent:
# nothing happens while SOURCES.txt lists every dictionary.
set -euo pipefail

out="${VELUMI_HYPHEN_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velumi/hyphen}"
# language code of the dictionary, hyph-utf8 name, Debian package
dictionaries=(
  "fi fi texlive-lang-european"
  "la la texlive-lang-european"
  "tr tr texlive-lang-european"
  "ku kmr texlive-lang-european"
  "ka ka texlive-lang-other"
  "sa sa texlive-lang-other"
  "tk tk texlive-lang-other"
)

complete=1
for entry in "${dictionaries[@]}"; do
  read -r code _ _ <<<"$entry"
  [[ -s "$out/hyph_$code.dic" ]] && grep -q "^hyph_$code.dic " "$out/SOURCES.txt" 2>/dev/null || complete=0
done
if ((complete)); then
  echo "setup: hyphenation dictionaries from TeX Live present in $out"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
(cd "$work" && apt-get download -qq texlive-lang-european texlive-lang-other 2>/dev/null)
sources="$work/SOURCES.txt"
: >"$sources"
for entry in "${dictionaries[@]}"; do
  read -r code name package <<<"$entry"
  deb=$(ls "$work"/"${package}"_*.deb)
  version=$(dpkg-deb -f "$deb" Version)
  pattern="usr/share/texlive/texmf-dist/tex/generic/hyph-utf8/patterns/txt/hyph-$name.pat.txt"
  mkdir -p "$work/$package"
  [[ -f "$work/$package/$pattern" ]] || dpkg-deb -x "$deb" "$work/$package"
  perl /usr/share/libhyphen/substrings.pl "$work/$package/$pattern" "$work/hyph_$code.dic" UTF-8 >/dev/null
  echo "hyph_$code.dic $package $version /$pattern" >>"$sources"
done
for entry in "${dictionaries[@]}"; do
  read -r code _ _ <<<"$entry"
  mv "$work/hyph_$code.dic" "$out/"
done
mv "$sources" "$out/SOURCES.txt"
echo "setup: hyphenation dictionaries from TeX Live written to $out"
