#include "renderer/segment/hyphenation.h"

#include <hyphen.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#ifndef VELUMI_HYPHEN_DIR_DEFAULT
#define VELUMI_HYPHEN_DIR_DEFAULT ""
#endif

#include "base/text/unicode_trim.h"
#include "base/text/utf8.h"

namespace velumi::renderer {
namespace {

using L = HyphenationLanguage;

// Where a pattern file comes from: Debian's hyphen-* packages, or TeX
// Live's hyph-utf8 patterns converted by scripts/hyphen-texlive.sh.
enum class Source : std::uint8_t { debian, texlive };
constexpr Source kTexLive = Source::texlive;

struct LanguageRow {
  std::string_view code;
  L language;
  std::string_view pattern_file;  // empty: none anywhere in Debian
  Source source = Source::debian;
};

constexpr LanguageRow kLanguages[] = {
    {"af", L::afrikaans, "hyph_af_ZA.dic"},  {"sq", L::albanian, ""},
    {"as", L::assamese, "hyph_as_IN.dic"},   {"be", L::belarusian, "hyph_be_BY.dic"},
    {"bn", L::bengali, "hyph_bn_IN.dic"},    {"bg", L::bulgarian, "hyph_bg_BG.dic"},
    {"ca", L::catalan, "hyph_ca_ES.dic"},    {"hr", L::croatian, "hyph_hr_HR.dic"},
    {"cs", L::czech, "hyph_cs_CZ.dic"},      {"da", L::danish, "hyph_da_DK.dic"},
    {"nl", L::dutch, "hyph_nl_NL.dic"},      {"en", L::english, "hyph_en_US.dic"},
    {"et", L::estonian, "hyph_et_EE.dic"},   {"fi", L::finnish, "hyph_fi.dic", kTexLive},
    {"fr", L::french, "hyph_fr_FR.dic"},     {"gl", L::galician, "hyph_gl_ES.dic"},
    {"ka", L::georgian, "hyph_ka.dic", kTexLive},                 {"de", L::german, "hyph_de_DE.dic"},
    {"el", L::greek, "hyph_el_GR.dic"},      {"gu", L::gujarati, "hyph_gu_IN.dic"},
    {"hi", L::hindi, "hyph_hi_IN.dic"},      {"hu", L::hungarian, "hyph_hu_HU.dic"},
    {"is", L::icelandic, "hyph_is_IS.dic"},  {"it", L::italian, "hyph_it_IT.dic"},
    {"kn", L::kannada, "hyph_kn_IN.dic"},    {"ku", L::kurmanji, "hyph_ku.dic", kTexLive},
    {"la", L::latin, "hyph_la.dic", kTexLive},                    {"lt", L::lithuanian, "hyph_lt_LT.dic"},
    {"ml", L::malayalam, "hyph_ml_IN.dic"},  {"mr", L::marathi, "hyph_mr_IN.dic"},
    {"mn", L::mongolian, "hyph_mn_MN.dic"},  {"nb", L::norwegian, "hyph_nb_NO.dic"},
    {"nn", L::norwegian, "hyph_nb_NO.dic"},  {"no", L::norwegian, "hyph_nb_NO.dic"},
    {"or", L::oriya, "hyph_or_IN.dic"},      {"pa", L::panjabi, "hyph_pa_IN.dic"},
    {"pl", L::polish, "hyph_pl_PL.dic"},     {"pt", L::portuguese, "hyph_pt_PT.dic"},
    {"ru", L::russian, "hyph_ru_RU.dic"},    {"sa", L::sanskrit, "hyph_sa.dic", kTexLive},
    {"sr", L::serbian, "hyph_sr_RS.dic"},    {"sk", L::slovak, "hyph_sk_SK.dic"},
    {"sl", L::slovenian, "hyph_sl_SI.dic"},  {"es", L::spanish, "hyph_es_ES.dic"},
    {"sv", L::swedish, "hyph_sv_SE.dic"},    {"ta", L::tamil, "hyph_ta_IN.dic"},
    {"te", L::telugu, "hyph_te_IN.dic"},     {"tr", L::turkish, "hyph_tr.dic", kTexLive},
    {"tk", L::turkmen, "hyph_tk.dic", kTexLive},                  {"uk", L::ukrainian, "hyph_uk_UA.dic"},
};

constexpr std::string_view kPatternDir = "/usr/share/hyphen";
constexpr std::size_t kLanguageCount = static_cast<std::size_t>(L::ukrainian) + 1;

// The converted TeX Live dictionaries: $VELUMI_HYPHEN_DIR, else the folder
// the build was configured with.
std::string texlive_dir() {
  if (const char* dir = std::getenv("VELUMI_HYPHEN_DIR"); dir && *dir) return dir;
  return VELUMI_HYPHEN_DIR_DEFAULT;
}

// The language's pattern file; empty when it has none.
std::string pattern_path(L language) {
  for (const LanguageRow& row : kLanguages) {
    if (row.language != language || row.pattern_file.empty()) continue;
    const std::string dir = row.source == Source::texlive ? texlive_dir() : std::string(kPatternDir);
    return dir + "/" + std::string(row.pattern_file);
  }
  return {};
}

// A loaded pattern file and the converter to its character set; loaded
// once per language and then only read.
struct Patterns {
  HyphenDict* dict = nullptr;
  std::string charset;  // ICU converter name; empty for UTF-8
  ~Patterns() {
    if (dict) hnj_hyphen_free(dict);
  }
};

const Patterns* patterns_for(L language) {
  static std::array<std::once_flag, kLanguageCount> once;
  static std::array<std::unique_ptr<Patterns>, kLanguageCount> loaded;
  const auto slot = static_cast<std::size_t>(language);
  std::call_once(once[slot], [&] {
    const std::string path = pattern_path(language);
    if (path.empty()) return;
    HyphenDict* dict = hnj_hyphen_load(path.c_str());
    if (!dict) return;
    auto patterns = std::make_unique<Patterns>();
    patterns->dict = dict;
    if (!dict->utf8) {
      std::string name = dict->cset;
      // "ISO8859-2" as the pattern files write it is "ISO-8859-2" to ICU.
      if (name.rfind("ISO8859", 0) == 0) name.insert(3, "-");
      patterns->charset = name;
    }
    loaded[slot] = std::move(patterns);
  });
  return loaded[slot].get();
}

// The word lower-cased character by character, written in the pattern
// file's character set, with the byte offset in `word` after each
// character. False when a character has no encoding.
bool encode_word(const Patterns& patterns, std::string_view word, std::string& encoded,
                 std::vector<std::size_t>& char_end_in_word) {
  std::u16string units;
  std::size_t pos = 0;
  while (pos < word.size()) {
    const char32_t c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(next_code_point(word, pos))));
    char_end_in_word.push_back(pos);
    if (patterns.charset.empty()) {
      append_utf8(encoded, c);
      continue;
    }
    if (c > 0xFFFF) return false;
    units.push_back(static_cast<char16_t>(c));
  }
  if (patterns.charset.empty()) return true;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(patterns.charset.c_str(), &status);
  if (U_FAILURE(status)) return false;
  ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  encoded.resize(units.size() * 4 + 4);
  const int32_t length = ucnv_fromUChars(converter, encoded.data(), static_cast<int32_t>(encoded.size()),
                                         reinterpret_cast<const UChar*>(units.data()),
                                         static_cast<int32_t>(units.size()), &status);
  ucnv_close(converter);
  // Single-byte sets only: one byte per character.
  if (U_FAILURE(status) || static_cast<std::size_t>(length) != units.size()) return false;
  encoded.resize(static_cast<std::size_t>(length));
  return true;
}

}  // namespace

std::optional<HyphenationLanguage> hyphenation_language_for_tag(std::string_view tag) {
  std::string_view trimmed = trim_unicode_whitespace(tag);
  const std::size_t cut = trimmed.find_first_of("-_");
  std::string_view primary = trimmed.substr(0, cut);
  if (primary.size() != 2) return std::nullopt;
  std::string code(primary);
  for (char& c : code)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const LanguageRow& row : kLanguages)
    if (row.code == code) return row.language;
  return std::nullopt;
}

HyphenMinimums hyphen_minimums(HyphenationLanguage language) {
  switch (language) {
    case L::greek: return {1, 1};
    case L::afrikaans:
    case L::georgian: return {1, 2};
    case L::english:
    case L::estonian:
    case L::portuguese:
    case L::slovak: return {2, 3};
    default: return {2, 2};
  }
}

std::vector<std::size_t> hyphenation_points(HyphenationLanguage language, std::string_view word) {
  std::vector<std::size_t> points;
  const Patterns* patterns = patterns_for(language);
  if (!patterns || word.empty()) return points;
  std::string encoded;
  std::vector<std::size_t> end_in_word;
  if (!encode_word(*patterns, word, encoded, end_in_word)) return points;
  const std::size_t chars = end_in_word.size();
  const HyphenMinimums minimums = hyphen_minimums(language);
  if (chars < minimums.start + minimums.end) return points;

  std::vector<char> hyphens(encoded.size() + 5, '0');
  char** rep = nullptr;
  int* pos = nullptr;
  int* cut = nullptr;
  const int failed = hnj_hyphen_hyphenate3(patterns->dict, encoded.data(), static_cast<int>(encoded.size()),
                                           hyphens.data(), nullptr, &rep, &pos, &cut, 1, 1, 1, 1);
  if (!failed) {
    // libhyphen answers per character: for a UTF-8 dictionary it folds its
    // per-byte marks into one per character before returning, and in the
    // single-byte sets a character is a byte. Mark k is after character k.
    for (std::size_t k = 0; k + 1 < chars; ++k) {
      const bool standard = !rep || !rep[k];  // replacement breaks (Schiff=fahrt) are not used
      if ((hyphens[k] & 1) && standard && k + 1 >= minimums.start && chars - (k + 1) >= minimums.end)
        points.push_back(end_in_word[k]);
    }
  }
  if (rep) {
    for (std::size_t i = 0; i < encoded.size(); ++i) std::free(rep[i]);
    std::free(rep);
  }
  std::free(pos);
  std::free(cut);
  return points;
}

}  // namespace velumi::renderer
