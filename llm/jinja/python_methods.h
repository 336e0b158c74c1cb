#pragma once
// Python's methods of strings, lists and maps that chat templates call
// (`content.startswith('<think>')`, `content.split('</think>')[-1]`,
// `message.get('name')`, `tools.items()`, …), answered when the environment
// enables them. Methods that would change a value (`append`, `pop`,
// `update`, …) are not offered.

#include <string_view>

#include "llm/jinja/object.h"
#include "llm/jinja/value.h"

namespace velumi::llm::jinja {

class RenderState;

bool has_python_method(const Value& self, std::string_view name);
// The method bound to `self`, as a callable value.
Value bound_python_method(const Value& self, std::string_view name);
// Calls the method; false when `self` has no method of that name.
bool call_python_method(RenderState& state, const Value& self, std::string_view name, CallArgs& args, Value& result);

// Python's `str.format` with positional and named fields (`{}`, `{0}`,
// `{name}`, `{{`, `}}`, conversions `!s` and `!r`); format specs fail.
Value python_str_format(RenderState& state, std::string_view format, CallArgs& args);

}  // namespace velumi::llm::jinja
