#pragma once
// Builds the tree of a template from its tokens with Jinja2's grammar and
// operator precedence. Filters and tests are looked up in the environment
// while parsing; an unknown one fails the compile, except inside `if`
// statements and inline `if` expressions, where it fails only when run (as
// Jinja2 does).

#include <memory>
#include <string>

#include "llm/jinja/ast.h"
#include "llm/jinja/environment.h"

namespace velumi::llm::jinja {

// Compiles `source`; throws a `TemplateFailure` naming the line of a syntax
// error.
std::shared_ptr<CompiledTemplate> parse_template(std::string_view source, const Environment& environment);

}  // namespace velumi::llm::jinja
