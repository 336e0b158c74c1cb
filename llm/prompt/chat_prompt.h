#pragma once
// The prompt of one translation request for a local model, in the model's
// own chat format: the translator system prompt and the numbered text
// blocks arranged as the model expects, rendered through the chat template
// the model file carries.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "llm/catalog/language.h"
#include "llm/catalog/local_model.h"
#include "llm/jinja/environment.h"

namespace velumi::llm {

// What rendering reads of a loaded model.
struct ChatPromptModel {
  std::string_view chat_template;
  std::string_view bos_text;
  std::string_view eos_text;
  const jinja::Environment& environment;
  LocalModel local_model;
};

// The prompt text for `user_text` (the numbered blocks). The template is
// compiled for every call; its syntax and render errors come back as the
// template engine's errors.
Result<std::string> render_chat_prompt(const ChatPromptModel& model, std::string_view user_text, Language target,
                                       std::optional<std::string_view> custom_system_prompt);

}  // namespace velumi::llm
