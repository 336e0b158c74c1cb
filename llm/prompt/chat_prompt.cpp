/*
 * Builds the prompt string for one local-model translation. The system prompt and user text are
 * first arranged into messages for the model at hand, then turned into template values and
 * rendered together with the model's begin and end texts. One model has its answer turn already
 * opened as the last message, and this choice affects three steps that must agree: the
 * arrangement, the generation flag and the trimming of the rendered text.
 */
#include "llm/prompt/chat_prompt.h"

#include <vector>

#include "llm/prompt/chat_message.h"
#include "llm/prompt/translator_prompt.h"

namespace velumi::llm {
namespace {

// The end-of-turn text that "vntl-llama3-8b-v2" is prefilled without.
constexpr std::string_view llama3_end_of_turn = "<|eot_id|>";

// The messages in the arrangement the model expects.
std::vector<ChatMessage> arrange_messages(LocalModel model, std::string system_prompt, std::string_view user_text,
                                          Language target) {
  switch (model.index()) {
    case LocalModel::vntl_llama3_8b_v2:
      // The source turn is named by the source language and the answer is
      // prefilled as an open turn named by the target language.
      return {
          {ChatRole::system(), std::move(system_prompt)},
          {ChatRole::other(std::string(Language(Language::japanese).english_name())), std::string(user_text)},
          {ChatRole::other(std::string(target.english_name())), std::string()},
      };
    // Everything goes into a single user turn, the instructions first and the text blocks after a
    // blank line, so the template sees no system message.
    case LocalModel::hunyuan_mt_7b: {
      std::string content = std::move(system_prompt);
      content += "\n\n";
      content += user_text;
      return {{ChatRole::user(), std::move(content)}};
    }
    default:
      return {{ChatRole::system(), std::move(system_prompt)}, {ChatRole::user(), std::string(user_text)}};
  }
}

}  // namespace

Result<std::string> render_chat_prompt(const ChatPromptModel& model, std::string_view user_text, Language target,
                                       std::optional<std::string_view> custom_system_prompt) {
  const bool prefilled = model.local_model == LocalModel::vntl_llama3_8b_v2;
  const std::vector<ChatMessage> messages =
      arrange_messages(model.local_model, translator_system_prompt(target, custom_system_prompt), user_text, target);

  const jinja::Template tpl = VELUMI_TRY_VALUE(model.environment.compile(model.chat_template));

  std::vector<jinja::Value> message_values;
  message_values.reserve(messages.size());
  for (const ChatMessage& message : messages) message_values.push_back(chat_message_value(message));
  jinja::Map context;
  context.entries.reserve(5);
  context.entries.emplace_back(jinja::Value("messages"), jinja::Value::list(std::move(message_values)));
  context.entries.emplace_back(jinja::Value("bos_token"), jinja::Value(model.bos_text));
  context.entries.emplace_back(jinja::Value("eos_token"), jinja::Value(model.eos_text));
  // A prefilled prompt already ends in the answer's turn; asking the template for a generation
  // prompt as well would open another turn after it.
  context.entries.emplace_back(jinja::Value("add_generation_prompt"), jinja::Value(!prefilled));
  context.entries.emplace_back(jinja::Value("enable_thinking"), jinja::Value(false));

  std::string prompt = VELUMI_TRY_VALUE(tpl.render(context));
  // The template may close the empty answer turn like any other. Removing the marker leaves that
  // turn open for the model to continue. Only markers at the very end go; one followed by other
  // text, even a newline, stays.
  if (prefilled)
    while (prompt.ends_with(llama3_end_of_turn)) prompt.resize(prompt.size() - llama3_end_of_turn.size());
  return prompt;
}

}  // namespace velumi::llm
