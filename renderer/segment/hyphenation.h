#pragma once
// Hyphenation languages and their syllable splitting, on libhyphen with
// Debian's pattern files ("/usr/share/hyphen"); Finnish, Georgian, Kurdish,
// Latin, Sanskrit, Turkish and Turkmen, which Debian has no such file for,
// use TeX Live's patterns converted by scripts/hyphen-texlive.sh (in
// $VELUMI_HYPHEN_DIR, else the folder the build was configured with).
// Albanian has no patterns anywhere in Debian, and a language whose pattern
// file is missing on this system splits nothing.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velumi::renderer {

enum class HyphenationLanguage : std::uint8_t {
  afrikaans, albanian, assamese, belarusian, bengali, bulgarian, catalan, croatian, czech, danish, dutch,
  english, estonian, finnish, french, galician, georgian, german, greek, gujarati, hindi, hungarian,
  icelandic, italian, kannada, kurmanji, latin, lithuanian, malayalam, marathi, mongolian, norwegian,
  oriya, panjabi, polish, portuguese, russian, sanskrit, serbian, slovak, slovenian, spanish, swedish,
  tamil, telugu, turkish, turkmen, ukrainian,
};

// The language of a tag: white space trimmed, ASCII lower-cased, the text
// before the first "-" or "_" must be one of the 50 two-letter codes
// (nb, nn and no are one language). " en-US", "EN_gb " → English; "eng",
// "zh-CN", "ja" → none.
std::optional<HyphenationLanguage> hyphenation_language_for_tag(std::string_view tag);

struct HyphenMinimums {
  std::uint32_t start = 2;  // characters before the first split
  std::uint32_t end = 2;    // characters after the last split
};
HyphenMinimums hyphen_minimums(HyphenationLanguage language);

// The byte offsets in `word` (UTF-8, letters only) after which it may be
// split, in increasing order, honouring the language's minimum fragment
// lengths. Empty when the language has no patterns here or the word cannot
// be written in its pattern file's character set.
std::vector<std::size_t> hyphenation_points(HyphenationLanguage language, std::string_view word);

}  // namespace velumi::renderer
