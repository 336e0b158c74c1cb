#pragma once
// The 42 target languages of a translation, with their two text forms: the
// BCP-47 tag (stored and exchanged) and the English name (prompts and
// messages; also what formatting a language writes).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace velumi::llm {

class Language {
 public:
  // The table order: a language's index is its position here.
  enum Id : std::uint8_t {
    simplified_chinese,
    english,
    french,
    portuguese,
    brazilian_portuguese,
    spanish,
    japanese,
    turkish,
    russian,
    arabic,
    korean,
    thai,
    italian,
    german,
    vietnamese,
    malay,
    indonesian,
    filipino,
    hindi,
    traditional_chinese,
    polish,
    czech,
    dutch,
    khmer,
    burmese,
    persian,
    gujarati,
    urdu,
    telugu,
    marathi,
    hebrew,
    bengali,
    bulgarian,
    tamil,
    ukrainian,
    tibetan,
    kazakh,
    mongolian,
    uyghur,
    cantonese,
    belarusian,
    hungarian,
  };
  static constexpr std::size_t count = 42;

  constexpr Language(Id id) : id_(id) {}  // NOLINT: a language is its id

  constexpr Id id() const { return id_; }
  constexpr std::size_t index() const { return id_; }
  // "zh-CN", "en-US", …
  std::string_view tag() const;
  // "Simplified Chinese", "English", …
  std::string_view english_name() const;

  // Every language in table order.
  static std::span<const Language, count> all();

  constexpr bool operator==(const Language&) const = default;

 private:
  Id id_;
};

// The language a user's or a configuration's text names: a tag, an English
// name or a short form ("en", "zh-Hans", "tl", …), compared exactly after
// trimming Unicode white space. No case folding, no other spellings.
std::optional<Language> parse_language(std::string_view text);

// Each language's tag, in the order given.
std::vector<std::string> language_tags(std::span<const Language> languages);

}  // namespace velumi::llm

template <>
struct fmt::formatter<velumi::llm::Language> : fmt::formatter<std::string_view> {
  auto format(velumi::llm::Language language, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(language.english_name(), ctx);
  }
};
