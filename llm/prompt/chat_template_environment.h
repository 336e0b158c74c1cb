#pragma once
// The template environment chat templates render in (built once per loaded
// model, and by the vision-language recogniser): Jinja2's default
// environment whose "trim" filter takes exactly one argument and trims
// Unicode white space, and in which strings, lists and maps answer Python's
// methods (`startswith`, `split`, `items`, …) as model templates expect.

#include "llm/jinja/environment.h"

namespace velumi::llm {

jinja::Environment chat_template_environment();

}  // namespace velumi::llm
