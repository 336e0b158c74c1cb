/*
 * Holds the settings that templates are compiled with, and turns failures in compiling and
 * rendering into error results. Environments share one settings object until a setter runs; every
 * setter goes through own(), which copies shared settings first. Compiling hands the environment
 * to the parser, and rendering runs the compiled body against a fresh RenderState.
 */
#include "llm/jinja/environment.h"

#include <new>
#include <unordered_map>

#include "llm/jinja/ast.h"
#include "llm/jinja/builtins.h"
#include "llm/jinja/parser.h"
#include "llm/jinja/render_state.h"
#include "llm/jinja/template_error.h"

namespace velumi::llm::jinja {

struct Environment::Settings {
  std::unordered_map<std::string, FilterFunction> filters;
  std::unordered_map<std::string, TestFunction> tests;
  bool python_methods = false;
  RenderLimits limits;
};

std::shared_ptr<const Environment::Settings> Environment::default_settings() {
  // Built on first use. This static keeps a reference of its own, so the use count seen by an
  // environment on the defaults is at least 2 and own() never changes them in place.
  static const auto settings = [] {
    auto s = std::make_shared<Environment::Settings>();
    for (const NamedFilter& f : builtin_filters()) s->filters.emplace(f.name, f.function);
    for (const NamedTest& t : builtin_tests()) s->tests.emplace(t.name, t.function);
    return s;
  }();
  return settings;
}

Environment::Environment() : settings_(default_settings()) {}

// Copies the settings before the first change, so that templates compiled
// earlier keep theirs.
Environment::Settings& Environment::own() {
  // A new environment shares with the static defaults, so its first setter copies; a second setter
  // then finds a count of 1 and writes in place.
  if (settings_.use_count() != 1)
    settings_ = std::make_shared<Settings>(*settings_);
  // Casting away const is valid because every Settings object is created non-const.
  return const_cast<Settings&>(*settings_);
}

void Environment::set_filter(std::string name, FilterFunction filter) { own().filters[std::move(name)] = filter; }
void Environment::set_python_methods(bool enabled) { own().python_methods = enabled; }
void Environment::set_limits(const RenderLimits& limits) { own().limits = limits; }

bool Environment::python_methods() const { return settings_->python_methods; }
// The reference points into the current settings, so do not keep it across a setter call.
const RenderLimits& Environment::limits() const { return settings_->limits; }

FilterFunction Environment::filter(std::string_view name) const {
  const auto it = settings_->filters.find(std::string(name));
  return it == settings_->filters.end() ? nullptr : it->second;
}

TestFunction Environment::test(std::string_view name) const {
  const auto it = settings_->tests.find(std::string(name));
  return it == settings_->tests.end() ? nullptr : it->second;
}

Result<Template> Environment::compile(std::string_view source) const {
  try {
    return Template(parse_template(source, *this));
  } catch (const TemplateFailure& failure) {
    return fail("template syntax error at line {}: {}", failure.line, failure.message);
  } catch (const std::bad_alloc&) {
    return fail("template syntax error: out of memory");
  }
}

Result<std::string> Template::render(const Map& variables) const {
  std::string out;
  // Declared outside the try block so that the handlers can still read state.line.
  RenderState state(*compiled_, variables, out);
  try {
    exec_body(state, compiled_->body);
  } catch (const TemplateFailure& failure) {
    return fail("template error at line {}: {}", failure.line ? failure.line : state.line, failure.message);
  } catch (const std::exception& e) {
    return fail("template error at line {}: {}", state.line, e.what());
  }
  return out;
}

}  // namespace velumi::llm::jinja
