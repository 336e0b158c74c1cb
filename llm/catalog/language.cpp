/*
 * Holds the language table and answers lookups in both directions: from a language to its tag or
 * name by direct indexing, and from a text to a language by a linear search. Both rest on one
 * rule: a row's position equals the value of its Id. The tables are constants, so the returned
 * views and spans stay valid for the whole run.
 */
#include "llm/catalog/language.h"

#include <utility>

#include "base/text/unicode_trim.h"

namespace velumi::llm {
namespace {

struct Row {
  std::string_view tag;
  std::string_view english_name;
  std::array<std::string_view, 2> other_forms;  // empty when unused
};

// Keep the rows in the order of Language::Id. A swapped pair still compiles but gives both
// languages the wrong tag and name.
constexpr Row rows[Language::count] = {
    {"zh-CN", "Simplified Chinese", {"zh", "zh-Hans"}},
    {"en-US", "English", {"en"}},
    {"fr-FR", "French", {"fr"}},
    {"pt-PT", "Portuguese", {"pt"}},
    {"pt-BR", "Brazilian Portuguese", {}},
    {"es-ES", "Spanish", {"es"}},
    {"ja-JP", "Japanese", {"ja"}},
    {"tr-TR", "Turkish", {"tr"}},
    {"ru-RU", "Russian", {"ru"}},
    {"ar-SA", "Arabic", {"ar"}},
    {"ko-KR", "Korean", {"ko"}},
    {"th-TH", "Thai", {"th"}},
    {"it-IT", "Italian", {"it"}},
    {"de-DE", "German", {"de"}},
    {"vi-VN", "Vietnamese", {"vi"}},
    {"ms-MY", "Malay", {"ms"}},
    {"id-ID", "Indonesian", {"id"}},
    {"fil-PH", "Filipino", {"tl", "fil"}},
    {"hi-IN", "Hindi", {"hi"}},
    {"zh-TW", "Traditional Chinese", {"zh-Hant"}},
    {"pl-PL", "Polish", {"pl"}},
    {"cs-CZ", "Czech", {"cs"}},
    {"nl-NL", "Dutch", {"nl"}},
    {"km-KH", "Khmer", {"km"}},
    {"my-MM", "Burmese", {"my"}},
    {"fa-IR", "Persian", {"fa"}},
    {"gu-IN", "Gujarati", {"gu"}},
    {"ur-PK", "Urdu", {"ur"}},
    {"te-IN", "Telugu", {"te"}},
    {"mr-IN", "Marathi", {"mr"}},
    {"he-IL", "Hebrew", {"he"}},
    {"bn-BD", "Bengali", {"bn"}},
    {"bg-BG", "Bulgarian", {"bg"}},
    {"ta-IN", "Tamil", {"ta"}},
    {"uk-UA", "Ukrainian", {"uk"}},
    {"bo-CN", "Tibetan", {"bo"}},
    {"kk-KZ", "Kazakh", {"kk"}},
    {"mn-MN", "Mongolian", {"mn"}},
    {"ug-CN", "Uyghur", {"ug"}},
    {"yue-HK", "Cantonese", {"yue"}},
    {"be-BY", "Belarusian", {"be"}},
    {"hu-HU", "Hungarian", {"hu"}},
};

template <std::size_t... I>
constexpr std::array<Language, sizeof...(I)> languages_in_order(std::index_sequence<I...>) {
  // The cast relies on the ids running from 0 to count - 1 without gaps.
  return {static_cast<Language::Id>(I)...};
}
constexpr auto all_languages = languages_in_order(std::make_index_sequence<Language::count>{});

// The shortest accepted form has 2 bytes, the longest ("Brazilian
// Portuguese") 20.
constexpr std::size_t shortest_form = 2;
// Raise this when a longer form is added; otherwise parse_language refuses that form before it
// looks at the table.
constexpr std::size_t longest_form = 20;

}  // namespace

std::string_view Language::tag() const { return rows[id_].tag; }

std::string_view Language::english_name() const { return rows[id_].english_name; }

std::span<const Language, Language::count> Language::all() { return all_languages; }

// The first matching row wins, so a short form must belong to one row only: "zh" gives zh-CN,
// "zh-Hant" gives zh-TW and "pt" gives pt-PT. "EN" matches nothing.
std::optional<Language> parse_language(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.size() < shortest_form || trimmed.size() > longest_form) return std::nullopt;
  for (std::size_t i = 0; i < Language::count; ++i) {
    const Row& row = rows[i];
    if (trimmed == row.tag || trimmed == row.english_name) return all_languages[i];
    for (std::string_view form : row.other_forms)
      if (!form.empty() && trimmed == form) return all_languages[i];
  }
  return std::nullopt;
}

std::vector<std::string> language_tags(std::span<const Language> languages) {
  std::vector<std::string> tags;
  tags.reserve(languages.size());
  // emplace_back builds the string from the view; push_back would not compile, as that conversion
  // is explicit.
  for (Language language : languages) tags.emplace_back(language.tag());
  return tags;
}

}  // namespace velumi::llm
