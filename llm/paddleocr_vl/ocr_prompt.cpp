/*
 * Builds the template input for one image and one task text, then compiles the given chat template
 * and renders it. A failure in either stage gets two layers of context: the stage, then a line
 * common to both.
 */
#include "llm/paddleocr_vl/ocr_prompt.h"

#include <vector>

#include "llm/jinja/value.h"
#include "llm/prompt/chat_template_environment.h"

namespace velumi::llm {
namespace {

constexpr std::string_view kRenderContext = "failed to render PaddleOCR-VL prompt from embedded chat template";

// Keeps the members in the order given and moves them out of the by-value vector.
jinja::Value entry_map(std::vector<std::pair<std::string_view, jinja::Value>> members) {
  jinja::Map map;
  map.entries.reserve(members.size());
  for (auto& [key, value] : members) map.entries.emplace_back(jinja::Value(key), std::move(value));
  return jinja::Value::map(std::move(map));
}

}  // namespace

Result<std::string> render_paddle_ocr_prompt(std::string_view chat_template, std::string_view bos_text,
                                             std::string_view eos_text, PaddleOcrTask task) {
  auto compiled = chat_template_environment().compile(chat_template);
  if (!compiled)
    return fail(std::move(compiled.error())
                    .context("failed to parse embedded PaddleOCR-VL chat template")
                    .context(std::string(kRenderContext)));

  std::vector<jinja::Value> content;
  // The image entry precedes the text entry, so a template that walks the content in order writes
  // the marker ahead of the task text.
  content.push_back(entry_map({{"type", jinja::Value("image")}}));
  content.push_back(entry_map({{"type", jinja::Value("text")}, {"text", jinja::Value(task_prompt(task))}}));
  std::vector<jinja::Value> messages;
  messages.push_back(entry_map({{"role", jinja::Value("user")}, {"content", jinja::Value::list(std::move(content))}}));

  jinja::Map context;
  context.entries.emplace_back(jinja::Value("messages"), jinja::Value::list(std::move(messages)));
  context.entries.emplace_back(jinja::Value("bos_token"), jinja::Value(bos_text));
  context.entries.emplace_back(jinja::Value("eos_token"), jinja::Value(eos_text));
  // Asks the template to end with the opening of the assistant's turn, so that the model goes on
  // with the answer.
  context.entries.emplace_back(jinja::Value("add_generation_prompt"), jinja::Value(true));

  auto rendered = compiled->render(context);
  if (!rendered)
    return fail(std::move(rendered.error())
                    .context("failed to evaluate embedded PaddleOCR-VL chat template")
                    .context(std::string(kRenderContext)));
  return std::move(*rendered);
}

}  // namespace velumi::llm
