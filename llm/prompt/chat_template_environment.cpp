#include "llm/prompt/chat_template_environment.h"

#include "base/text/unicode_trim.h"
#include "llm/jinja/arguments.h"
#include "llm/jinja/operators.h"
#include "llm/jinja/render_state.h"

namespace velumi::llm {
namespace {

// `value | trim`: the value as text without leading and trailing Unicode
// white space; any argument is one too many.
jinja::Value trim_filter(jinja::RenderState& state, const jinja::Value& value, jinja::CallArgs& args) {
  jinja::bind_arguments("trim", args);
  if (value.is_string()) {
    const std::string_view text = value.as_string();
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.size() == text.size()) return value;
    return jinja::make_string(state, std::string(trimmed));
  }
  return jinja::make_string(state, std::string(trim_unicode_whitespace(value.str(state.string_limit()))));
}

}  // namespace

jinja::Environment chat_template_environment() {
  jinja::Environment environment;
  environment.set_filter("trim", trim_filter);
  environment.set_python_methods(true);
  return environment;
}

}  // namespace velumi::llm
