// Fuzz target: any text as a chat template, compiled and rendered as a
// local model's prompt is (the chat-template environment, a system and a
// user message, the special tokens). Templates come with model files, so
// neither may crash, overflow the stack, hang or take memory beyond what
// the render limits allow; a render that succeeds stays within its output
// limit and renders the same a second time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz/require.h"
#include "llm/jinja/environment.h"
#include "llm/jinja/value.h"
#include "llm/prompt/chat_template_environment.h"

namespace {

namespace jinja = velumi::llm::jinja;

using velumi::fuzz::require;

// The application's limits, but a tenth of the work: work only bounds time,
// and a render at the full allowance takes seconds under the sanitizers.
const jinja::Environment& environment() {
  static const jinja::Environment env = [] {
    jinja::Environment e = velumi::llm::chat_template_environment();
    jinja::RenderLimits limits = e.limits();
    limits.max_work /= 10;
    e.set_limits(limits);
    return e;
  }();
  return env;
}

jinja::Value message(std::string_view role, std::string_view content) {
  jinja::Map map;
  map.set("role", role);
  map.set("content", content);
  return jinja::Value::map(std::move(map));
}

const jinja::Map& variables() {
  static const jinja::Map map = [] {
    jinja::Map m;
    m.set("messages", jinja::Value::list({message("system", "You are a manga translator. Translate into English."),
                                          message("user", "1. こんにちは\n2. 「ありがとう」")}));
    m.set("bos_token", "<s>");
    m.set("eos_token", "</s>");
    m.set("add_generation_prompt", true);
    m.set("enable_thinking", false);
    return m;
  }();
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), size);
  auto compiled = environment().compile(source);
  if (!compiled) return 0;
  auto rendered = compiled->render(variables());
  if (!rendered) return 0;
  require(rendered->size() <= environment().limits().max_output_bytes);
  auto again = compiled->render(variables());
  require(again && *again == *rendered);
  return 0;
}
