#pragma once
// Objects among template values: namespaces, macros, loop state and the
// global functions. They answer attribute lookups and calls; a namespace is
// the only value a template can change after making it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/jinja/value.h"

namespace velumi::llm::jinja {

class RenderState;

// The arguments of one call: positional ones in order, then keyword ones in
// the order written. Keyword names point into the template or a literal.
struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string_view, Value>> keywords;

  bool empty() const { return positional.empty() && keywords.empty(); }
};

class Object {
 public:
  virtual ~Object() = default;
  // Python's type name: "Namespace", "Macro", "LoopContext", "function".
  virtual std::string_view type_name() const = 0;
  // `depth` counts the containers around this object, for the nesting
  // bound; `out` may grow past `max_bytes` by a few bytes only.
  virtual void append_repr(std::string& out, std::size_t depth, std::size_t max_bytes) const;
  // An attribute, or undefined.
  virtual Value get_attr(std::string_view name) const;
  virtual bool is_callable() const { return false; }
  virtual Value call(RenderState& state, CallArgs& args);
};

// `namespace(…)`: a bag of attributes that `{% set ns.x = … %}` changes.
class Namespace final : public Object {
 public:
  Map attributes;

  std::string_view type_name() const override { return "Namespace"; }
  void append_repr(std::string& out, std::size_t depth, std::size_t max_bytes) const override;
  Value get_attr(std::string_view name) const override;
};

// A built-in function: `range`, `namespace`, `dict` and the bound methods
// of strings, lists and maps.
class Function final : public Object {
 public:
  using Body = Value (*)(RenderState& state, const Value& self, CallArgs& args);
  Function(std::string name, Body body, Value self = {}) : name_(std::move(name)), body_(body), self_(std::move(self)) {}

  std::string_view type_name() const override { return "function"; }
  void append_repr(std::string& out, std::size_t depth, std::size_t max_bytes) const override;
  bool is_callable() const override { return true; }
  Value call(RenderState& state, CallArgs& args) override { return body_(state, self_, args); }

 private:
  std::string name_;
  Body body_;
  Value self_;
};

}  // namespace velumi::llm::jinja
