#pragma once
// Velumi's Jinja2-compatible template engine, for the chat templates that
// model files carry. An `Environment` holds the filters, tests and global
// functions of Jinja2's default environment (no escaping, no block
// trimming, one final line end dropped) plus `break` and `continue`;
// `compile` turns a template text into a `Template`, whose `render` fills
// it from a map of variables.
//
//   jinja::Environment env;
//   env.set_python_methods(true);
//   VELUMI_TRY(auto tpl, env.compile("{{ greeting | upper }}"));
//   jinja::Map vars;
//   vars.set("greeting", "hi");
//   VELUMI_TRY(std::string text, tpl.render(vars));  // "HI"
//
// Templates are outside input: rendering is bounded (nesting, call depth,
// loop iterations, `range` lengths, work and output size), and past a bound
// it fails with an error naming the line, never crashing or hanging.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "llm/jinja/object.h"
#include "llm/jinja/value.h"

namespace velumi::llm::jinja {

struct CompiledTemplate;

struct RenderLimits {
  // The rendered text, and any one string made while rendering.
  std::size_t max_output_bytes = std::size_t{16} << 20;
  // Macro calls and recursive loops inside each other.
  std::size_t max_call_depth = 64;
  // Loop iterations of a whole render.
  std::uint64_t max_loop_iterations = 1'000'000;
  // Items of one `range(…)`, and of any one list a render makes.
  std::uint64_t max_list_length = 1'000'000;
  // Evaluation steps plus the sizes of the strings and lists made.
  std::uint64_t max_work = 200'000'000;
};

// Statements and expressions nest at most this deep in a template.
inline constexpr std::size_t max_template_nesting = 128;

using FilterFunction = Value (*)(RenderState& state, const Value& input, CallArgs& args);
using TestFunction = bool (*)(RenderState& state, const Value& input, CallArgs& args);

class Environment {
 public:
  Environment();

  // Adds or replaces a filter.
  void set_filter(std::string name, FilterFunction filter);
  // When on, strings, lists and maps answer Python's methods
  // (`text.startswith('x')`, `map.items()`, …) as Jinja2 lets them.
  void set_python_methods(bool enabled);
  void set_limits(const RenderLimits& limits);

  bool python_methods() const;
  const RenderLimits& limits() const;
  FilterFunction filter(std::string_view name) const;
  TestFunction test(std::string_view name) const;

  // Compiles a template; a syntax error names its line. The template keeps
  // a copy of this environment.
  Result<class Template> compile(std::string_view source) const;

 private:
  struct Settings;
  static std::shared_ptr<const Settings> default_settings();
  Settings& own();
  std::shared_ptr<const Settings> settings_;
};

class Template {
 public:
  // Renders with `variables` (string keys); an error names the line.
  Result<std::string> render(const Map& variables) const;

 private:
  friend class Environment;
  explicit Template(std::shared_ptr<const CompiledTemplate> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const CompiledTemplate> compiled_;
};

}  // namespace velumi::llm::jinja
