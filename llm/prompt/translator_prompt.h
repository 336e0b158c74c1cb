#pragma once
// The system prompt that makes a model a manga translator: the default
// prompt for a target language, or the user's own prompt, each followed by
// the rule for the numbered tags of the text blocks.

#include <optional>
#include <string>
#include <string_view>

#include "llm/catalog/language.h"

namespace velumi::llm {

// 270 characters, ending "Do not merge, split, or reorder blocks."
inline constexpr std::string_view numbered_tag_rule =
    "The input uses numbered tags like [1], [2], etc. to mark each text block. Translate only the text after each "
    "tag. Keep every tag exactly unchanged, including numbers and order. Output the same tags followed by the "
    "translated text. Do not merge, split, or reorder blocks.";

// 560 characters plus the language's English name (567 for English).
std::string default_translator_prompt(Language target);

// The custom prompt unchanged, one space and the tag rule, when the custom
// prompt is present and not blank; otherwise the default prompt.
std::string translator_system_prompt(Language target, std::optional<std::string_view> custom_prompt);

}  // namespace velumi::llm
