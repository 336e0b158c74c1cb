/*
 * Assembles the translator's system prompt from fixed text around the language name, or from the
 * user's text, and ends both with the same tag rule.
 */
#include "llm/prompt/translator_prompt.h"

#include "base/text/unicode_trim.h"

namespace velumi::llm {
namespace {

constexpr std::string_view prompt_head =
    "You are a professional manga translator. Translate manga dialogue into natural ";
// Starts and ends with a space, so the language name and the tag rule can be appended without
// separators.
constexpr std::string_view prompt_tail =
    " that fits inside speech bubbles. Preserve character voice, emotional tone, relationship nuance, emphasis, and "
    "sound effects naturally. Keep the wording concise. Do not add notes, explanations, or romanization. ";

}  // namespace

std::string default_translator_prompt(Language target) {
  std::string prompt;
  // The 24 leaves room for the language name; a longer one only costs a reallocation.
  prompt.reserve(prompt_head.size() + 24 + prompt_tail.size() + numbered_tag_rule.size());
  prompt += prompt_head;
  prompt += target.english_name();
  prompt += prompt_tail;
  prompt += numbered_tag_rule;
  return prompt;
}

std::string translator_system_prompt(Language target, std::optional<std::string_view> custom_prompt) {
  if (!custom_prompt || trim_unicode_whitespace(*custom_prompt).empty()) return default_translator_prompt(target);
  std::string prompt(*custom_prompt);
  prompt += ' ';
  prompt += numbered_tag_rule;
  return prompt;
}

}  // namespace velumi::llm
