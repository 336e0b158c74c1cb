// The translator prompt and its rendering through a model's chat template.
#include <gtest/gtest.h>

#include <string>

#include "base/json/writer.h"
#include "llm/prompt/chat_message.h"
#include "llm/prompt/chat_prompt.h"
#include "llm/prompt/chat_template_environment.h"
#include "llm/prompt/translator_prompt.h"
#include "llm/tests/chat_template_families.h"

namespace velumi::llm {
namespace {

constexpr std::string_view rule_end = "Do not merge, split, or reorder blocks.";

// The sizes catch accidental edits to the prompt text. The default prompt is 560 characters plus
// the length of the language name, so English gives 560 + 7 = 567 and Japanese 560 + 8 = 568. A
// rewording on purpose must update these numbers.
TEST(TranslatorPrompt, DefaultAndCustomPrompts) {
  EXPECT_EQ(numbered_tag_rule.size(), 270u);
  const std::string english = translator_system_prompt(Language::english, std::nullopt);
  EXPECT_EQ(english.size(), 567u);
  EXPECT_TRUE(english.ends_with(rule_end));
  EXPECT_TRUE(english.starts_with("You are a professional manga translator. Translate manga dialogue into natural English "));
  EXPECT_EQ(translator_system_prompt(Language::japanese, std::nullopt).size(), 568u);
  for (Language language : Language::all())
    EXPECT_EQ(default_translator_prompt(language).size(), 560u + language.english_name().size());

  // A custom prompt is used as given, followed by one space and the tag rule. Its own trailing
  // space survives, which is why two spaces stand before the rule.
  const std::string brief = translator_system_prompt(Language::english, " Be brief. ");
  EXPECT_EQ(brief, " Be brief.  " + std::string(numbered_tag_rule));
  // A prompt of white space only, including U+3000, counts as no prompt and yields the default.
  for (const char* blank : {"", "  ", "\t\n", "\u3000"})
    EXPECT_EQ(translator_system_prompt(Language::french, blank), default_translator_prompt(Language::french)) << blank;
}

// Shows the context a template receives.
constexpr std::string_view echo_template =
    "{% for m in messages %}<{{ m.role }}|{{ m.content }}>{% endfor %}"
    "|{{ bos_token }}|{{ eos_token }}|{{ add_generation_prompt }}|{{ enable_thinking }}|{{ messages | length }}";

Result<std::string> render(std::string_view source, LocalModel model, Language target,
                           std::optional<std::string_view> custom = std::nullopt, std::string_view text = "[1]x") {
  // Built once and shared by the renders in this program, so a render must not depend on what an
  // earlier one left behind.
  static const jinja::Environment env = chat_template_environment();
  return render_chat_prompt({source, "<s>", "</s>", env, model}, text, target, custom);
}

// The echo template exposes three arrangements. The usual one is a system and a user message with
// a generation prompt. One model gets a single user message, with the system text and a blank line
// in front of the numbered text. Another gets three messages whose last two roles are language
// names; its final turn is empty and the generation prompt is off, as the reply continues that
// turn.
TEST(ChatPrompt, ArrangesMessagesForTheModel) {
  const std::string system = default_translator_prompt(Language::english);
  EXPECT_EQ(render(echo_template, LocalModel::qwen3_5_9b, Language::english).value(),
            "<system|" + system + "><user|[1]x>|<s>|</s>|True|False|2");
  EXPECT_EQ(render(echo_template, LocalModel::hunyuan_mt_7b, Language::english).value(),
            "<user|" + system + "\n\n[1]x>|<s>|</s>|True|False|1");
  EXPECT_EQ(render(echo_template, LocalModel::vntl_llama3_8b_v2, Language::traditional_chinese).value(),
            "<system|" + default_translator_prompt(Language::traditional_chinese) +
                "><Japanese|[1]x><Traditional Chinese|>|<s>|</s>|False|False|3");
  // A blank custom prompt behaves here as if none were given.
  EXPECT_EQ(render(echo_template, LocalModel::gemma4_12b_it, Language::german, "  ").value(),
            "<system|" + default_translator_prompt(Language::german) + "><user|[1]x>|<s>|</s>|True|False|2");
}

// The Llama 3 template closes each turn with `<|eot_id|>`, including the empty last one, which
// would end the turn before the model writes. Rendering for this model therefore cuts that text
// off the end. The two newlines after the header survive because the template's `trim` binds to
// the content alone.
TEST(ChatPrompt, PrefilledModelEndsInsideTheTargetTurn) {
  const auto prompt = render(testing::llama3_template, LocalModel::vntl_llama3_8b_v2, Language::traditional_chinese);
  ASSERT_TRUE(prompt.has_value()) << prompt.error().to_string();
  EXPECT_TRUE(prompt->ends_with("<|start_header_id|>Traditional Chinese<|end_header_id|>\n\n")) << *prompt;
  EXPECT_TRUE(prompt->starts_with("<s><|start_header_id|>system<|end_header_id|>\n\n"));

  // The sources are plain text, so only the cutting is tested. Repeated end marks go until none is
  // left, while one followed by anything, even a space, stays.
  const struct {
    std::string_view source;
    std::string expected;
  } rows[] = {
      {"x<|eot_id|><|eot_id|>", "x"},
      {"<|eot_id|>", ""},
      {"<|eot_id|>x", "<|eot_id|>x"},
      {"x<|eot_id|> ", "x<|eot_id|> "},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(render(row.source, LocalModel::vntl_llama3_8b_v2, Language::english).value(), row.expected);
    // Other models keep the end-of-turn text.
    EXPECT_EQ(render(row.source, LocalModel::qwen3_5_4b, Language::english).value(), row.source);
  }
}

// `enable_thinking` is passed as false, so the template adds an already closed think block and the
// model starts directly with its answer.
TEST(ChatPrompt, ThinkingTemplateRendersItsNonThinkingForm) {
  const auto prompt = render(testing::thinking_template, LocalModel::qwen3_6_27b, Language::english);
  ASSERT_TRUE(prompt.has_value()) << prompt.error().to_string();
  EXPECT_TRUE(prompt->ends_with("<|im_start|>assistant\n<think>\n\n</think>\n\n")) << *prompt;
}

// Bad arguments, bad syntax and an exception raised by the template come back as a failed result.
TEST(ChatPrompt, TemplateErrorsComeBackAsTheEnginesErrors) {
  const auto trim_twice = render("{{ messages[0].content | trim(1, 2) }}", LocalModel::qwen3_5_2b, Language::english);
  ASSERT_FALSE(trim_twice.has_value());
  EXPECT_EQ(trim_twice.error().to_string(), "template error at line 1: trim() takes at most 0 argument(s) (2 given)");
  // Index 1 is the user message, since the system text takes index 0; the `{}` is an empty
  // optional and selects the default prompt.
  EXPECT_EQ(render("{{ messages[1].content | trim }}", LocalModel::qwen3_5_2b, Language::english, {}, "  [1]x \n").value(),
            "[1]x");
  const auto syntax = render("{% if %}", LocalModel::qwen3_5_2b, Language::english);
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().to_string().starts_with("template syntax error at line 1")) << syntax.error().to_string();
  EXPECT_FALSE(render("{{ raise_exception('x') }}", LocalModel::qwen3_5_2b, Language::english).has_value());
}

// A role may be free text, such as a language name, and is written unchanged. The JSON form
// escapes the inner quotes, and the template value prints in Python style with single quotes.
TEST(ChatMessage, JsonAndTemplateForms) {
  const ChatMessage messages[] = {
      {ChatRole::system(), "s"},
      {ChatRole::user(), "u \"q\""},
      {ChatRole::assistant(), ""},
      {ChatRole::other("Traditional Chinese"), "t"},
  };
  std::string json;
  json::Writer w(json);
  w.begin_array();
  for (const ChatMessage& m : messages) write_chat_message(w, m);
  w.end_array();
  EXPECT_EQ(json,
            R"([{"role":"system","content":"s"},{"role":"user","content":"u \"q\""},{"role":"assistant","content":""},)"
            R"({"role":"Traditional Chinese","content":"t"}])");
  EXPECT_EQ(chat_message_value(messages[3]).repr(), "{'role': 'Traditional Chinese', 'content': 't'}");
}

}  // namespace
}  // namespace velumi::llm
