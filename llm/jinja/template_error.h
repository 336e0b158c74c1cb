#pragma once
// How the template engine reports a failure from deep inside a compile or a
// render: it throws a `TemplateFailure`, which the engine's entry points
// catch and return as an `Error` naming the template line.

#include <string>
#include <utility>

#include <fmt/format.h>

namespace velumi::llm::jinja {

struct TemplateFailure {
  std::string message;
  int line = 0;  // 0 until the line is known
};

[[noreturn]] inline void template_error(std::string message) { throw TemplateFailure{std::move(message)}; }

template <class... Args>
  requires(sizeof...(Args) > 0)
[[noreturn]] void template_error(fmt::format_string<Args...> format, Args&&... args) {
  throw TemplateFailure{fmt::format(format, std::forward<Args>(args)...)};
}

}  // namespace velumi::llm::jinja
