/*
 * Supplies the global functions that a template calls by name, each a native function wrapped in a
 * callable value. A call reaches its g_ function with the arguments in CallArgs; the function
 * checks them, then builds a new list, map or object. The range length is compared with the limits
 * in RenderState before memory is reserved for it. Maps and namespaces read their entries through
 * one shared routine, so both accept the same argument forms.
 */
#include "llm/jinja/arguments.h"
#include "llm/jinja/builtins.h"
#include "llm/jinja/object.h"
#include "llm/jinja/operators.h"
#include "llm/jinja/render_state.h"

namespace velumi::llm::jinja {
namespace {

std::int64_t range_argument(const Value& v) {
  if (v.is_int() || v.is_bool()) return v.as_int();
  require_defined(v);
  template_error("'{}' object cannot be interpreted as an integer", v.python_type_name());
}

Value g_range(RenderState& state, const Value&, CallArgs& args) {
  if (!args.keywords.empty()) template_error("range() takes no keyword arguments");
  const auto& a = args.positional;
  if (a.empty() || a.size() > 3) template_error("range expected 1 to 3 arguments, got {}", a.size());
  std::int64_t start = 0;
  // Has no initial value because both branches below assign it.
  std::int64_t stop;
  std::int64_t step = 1;
  if (a.size() == 1) {
    stop = range_argument(a[0]);
  } else {
    start = range_argument(a[0]);
    stop = range_argument(a[1]);
    if (a.size() == 3) step = range_argument(a[2]);
  }
  if (step == 0) template_error("range() arg 3 must not be zero");
  // The length in unsigned arithmetic, which cannot overflow.
  std::uint64_t length = 0;
  // Taking 1 off before the division and adding 1 after it rounds up: range(0, 10, 3) gives (10 -
  // 0 - 1) / 3 + 1 = 4 items. The start < stop test keeps that subtraction from wrapping and
  // leaves an empty range at length 0.
  if (step > 0 && start < stop)
    length = (static_cast<std::uint64_t>(stop) - static_cast<std::uint64_t>(start) - 1) / static_cast<std::uint64_t>(step) + 1;
  // Negating the step as unsigned gives its size even for the lowest int64, which has no positive
  // signed counterpart. range(5, 0, -2) gives (5 - 0 - 1) / 2 + 1 = 3 items.
  if (step < 0 && start > stop)
    length = (static_cast<std::uint64_t>(start) - static_cast<std::uint64_t>(stop) - 1) /
                 (0 - static_cast<std::uint64_t>(step)) + 1;
  if (length > state.limits().max_list_length)
    template_error("range of {} items exceeds the limit of {}", length, state.limits().max_list_length);
  std::vector<Value> items;
  items.reserve(length);
  // The sum wraps modulo 2^64, so a negative step works as a large unsigned one: 5 + 1 * (2^64 -
  // 2) comes back as 3.
  for (std::uint64_t i = 0; i < length; ++i)
    items.emplace_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + i * static_cast<std::uint64_t>(step)));
  return make_list(state, std::move(items));
}

// The entries of `dict(…)` and `namespace(…)`: an optional map or list of
// pairs, then keyword arguments. Each pair is looked up among the entries so
// far: that scan is counted as work.
Map entries_from(RenderState& state, std::string_view function, CallArgs& args) {
  if (args.positional.size() > 1) template_error("{} expected at most 1 argument, got {}", function, args.positional.size());
  Map out;
  if (!args.positional.empty()) {
    const Value& source = args.positional.front();
    if (source.is_map()) {
      out = source.as_map();
    } else if (source.is_list()) {
      for (const Value& pair : source.as_list().items) {
        // A pair has to be a list, so a two-character string is refused here.
        if (!pair.is_list() || pair.as_list().items.size() != 2)
          template_error("dictionary update sequence element has wrong length");
        // With distinct keys, n pairs cost 1 + 2 + … + n steps, so 1000 pairs count as 500500.
        state.steps(out.size() + 1);
        out.set(pair.as_list().items[0], pair.as_list().items[1]);
      }
    } else {
      template_error("'{}' object is not iterable", source.python_type_name());
    }
  }
  // Keywords are set after the positional entries. Their values are moved out of args, so they
  // must not be read from there afterwards.
  for (auto& [name, value] : args.keywords) out.set(Value(name), std::move(value));
  return out;
}

Value g_dict(RenderState& state, const Value&, CallArgs& args) { return Value::map(entries_from(state, "dict", args)); }

Value g_namespace(RenderState& state, const Value&, CallArgs& args) {
  auto ns = std::make_shared<Namespace>();
  ns->attributes = entries_from(state, "namespace", args);
  // Has to come before the return, which moves ns away and leaves it empty.
  state.track(ns);
  return Value::object(std::move(ns));
}

// `joiner(sep)`: a function that returns "" the first time, then `sep`.
class Joiner final : public Object {
 public:
  explicit Joiner(Value separator) : separator_(std::move(separator)) {}
  std::string_view type_name() const override { return "Joiner"; }
  bool is_callable() const override { return true; }
  Value call(RenderState&, CallArgs& args) override {
    bind_arguments("joiner", args);
    // Arguments are bound first, so a call that fails there does not use up the empty first
    // result.
    if (!used_) {
      used_ = true;
      return Value("");
    }
    return separator_;
  }

 private:
  Value separator_;
  bool used_ = false;
};

Value g_joiner(RenderState&, const Value&, CallArgs& args) {
  const auto bound = bind_arguments<1>("joiner", args, {"sep"});
  return Value::object(std::make_shared<Joiner>(bound.get_or(0, Value(", "))));
}

Value function_value(std::string_view name, Function::Body body) {
  return Value::object(std::make_shared<Function>(std::string(name), body));
}

}  // namespace

Value builtin_global(std::string_view name) {
  // Built once; the functions hold no state.
  static const std::pair<std::string_view, Value> globals[] = {
      {"range", function_value("range", g_range)},
      {"dict", function_value("dict", g_dict)},
      {"namespace", function_value("namespace", g_namespace)},
      {"joiner", function_value("joiner", g_joiner)},
  };
  for (const auto& [global_name, value] : globals)
    if (global_name == name) return value;
  return {};
}

}  // namespace velumi::llm::jinja
