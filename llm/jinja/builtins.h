#pragma once
// The filters, tests and global functions of Jinja2's default environment,
// by name.

#include <span>
#include <string_view>

#include "llm/jinja/environment.h"
#include "llm/jinja/value.h"

namespace velumi::llm::jinja {

struct NamedFilter {
  std::string_view name;
  FilterFunction function;
};
struct NamedTest {
  std::string_view name;
  TestFunction function;
};

std::span<const NamedFilter> builtin_filters();
std::span<const NamedTest> builtin_tests();
// `range`, `dict`, `namespace`, `joiner`: undefined for other names.
Value builtin_global(std::string_view name);

// Runs the test named `name` (select, reject and their attribute forms).
bool run_named_test(RenderState& state, std::string_view name, const Value& input, CallArgs& args);

// Python's printf-style `format % args` with the conversions s, r, d, i, f
// and %%; keyword arguments fill "%(name)s" fields.
Value percent_format(RenderState& state, std::string_view format, CallArgs& args);

// Python's `json.dumps(value, sort_keys=True, indent=indent)` made safe for
// HTML as Jinja2's `tojson` does; `indent` < 0 writes one line. Fails as
// soon as the text grows past `max_bytes`.
std::string to_json_text(const Value& value, int indent, std::size_t max_bytes);

}  // namespace velumi::llm::jinja
