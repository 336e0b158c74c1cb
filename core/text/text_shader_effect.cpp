/*
 * Turns a text into italic and bold flags in two passes: the whole text is trimmed and
 * lower-cased, then split at separators and matched token by token. Lower-casing comes first, so
 * the tokens can be compared exactly and error messages show them in lower case.
 */
#include "core/text/text_shader_effect.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

namespace velumi::core {
namespace {

// This order is also the order in which the error message lists the valid names.
constexpr std::array<std::string_view, 2> kFlagNames{"italic", "bold"};

bool is_separator(UChar32 c) { return u_isUWhiteSpace(c) || c == ',' || c == '+' || c == '|'; }

// Trims Unicode white space from both ends and lower-cases with the full
// Unicode mapping (so the error names the token as the user's text gives it,
// lower-cased).
std::string trimmed_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t begin = 0, end = s.length();
  while (begin < end && u_isUWhiteSpace(s.char32At(begin))) begin = s.moveIndex32(begin, 1);
  while (end > begin) {
    // Steps back by a whole code point, so a surrogate pair is not split.
    int32_t last = s.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(s.char32At(last))) break;
    end = last;
  }
  icu::UnicodeString trimmed(s, begin, end - begin);
  // The root locale keeps the result independent of the user's: under Turkish rules "ITALIC" would
  // get a dotless i and no longer match.
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

}  // namespace

std::span<const std::string_view> TextShaderEffect::flag_names() { return kFlagNames; }

std::expected<TextShaderEffect, std::string> TextShaderEffect::parse(std::string_view text) {
  const std::string lower = trimmed_lower(text);
  TextShaderEffect effect;
  if (lower.empty() || lower == "none" || lower == "normal") return effect;

  icu::UnicodeString u = icu::UnicodeString::fromUTF8(lower);
  int32_t i = 0;
  while (i < u.length()) {
    while (i < u.length() && is_separator(u.char32At(i))) i = u.moveIndex32(i, 1);
    int32_t start = i;
    while (i < u.length() && !is_separator(u.char32At(i))) i = u.moveIndex32(i, 1);
    // Only separators were left, as after "bold,,,"; there is no token to judge.
    if (start == i) continue;
    std::string token;
    icu::UnicodeString(u, start, i - start).toUTF8String(token);
    if (token == "none" || token == "normal") continue;
    if (token == "italic") {
      effect.italic = true;
    } else if (token == "bold") {
      effect.bold = true;
    } else {
      // Flags already set are dropped, as the caller gets only the error.
      return std::unexpected(
          fmt::format("Unknown shader effect: {}. Valid: {}", token, fmt::join(kFlagNames, ", ")));
    }
  }
  return effect;
}

}  // namespace velumi::core
