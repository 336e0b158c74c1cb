/*
 * Moves a call's arguments into the parameter slots the caller provides and marks each slot it
 * fills, which lets a filter tell an omitted argument from a passed one; the two expect functions
 * then check the type of a single value.
 */
#include "llm/jinja/arguments.h"

#include "llm/jinja/operators.h"
#include "llm/jinja/template_error.h"

namespace velumi::llm::jinja {

void bind_arguments(std::string_view function, CallArgs& args, std::span<const std::string_view> names,
                    std::size_t required, std::span<Value> values, std::span<bool> given) {
  // The header's templates size both spans to the names, so this check keeps the loop below inside
  // them.
  if (args.positional.size() > names.size())
    template_error("{}() takes at most {} argument(s) ({} given)", function, names.size(), args.positional.size());
  for (std::size_t i = 0; i < args.positional.size(); ++i) {
    values[i] = std::move(args.positional[i]);
    given[i] = true;
  }
  for (auto& [name, value] : args.keywords) {
    std::size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    if (i == names.size()) template_error("{}() got an unexpected keyword argument '{}'", function, name);
    // Catches a keyword that repeats a positional argument as well as one given twice.
    if (given[i]) template_error("{}() got multiple values for argument '{}'", function, name);
    values[i] = std::move(value);
    given[i] = true;
  }
  // Only the first `required` names are checked, so optional parameters must come last.
  for (std::size_t i = 0; i < required; ++i)
    if (!given[i]) template_error("{}() missing required argument '{}'", function, names[i]);
}

std::string_view expect_string(std::string_view function, const Value& v) {
  if (v.is_string()) return v.as_string();
  require_defined(v);
  template_error("{}() argument must be str, not {}", function, v.python_type_name());
}

std::int64_t expect_int(std::string_view function, const Value& v) {
  if (v.is_int() || v.is_bool()) return v.as_int();
  require_defined(v);
  template_error("{}() argument must be an integer, not {}", function, v.python_type_name());
}

}  // namespace velumi::llm::jinja
