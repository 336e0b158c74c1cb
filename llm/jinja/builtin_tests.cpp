/*
 * Implements the tests behind the template operator "is" and the lookup that runs a test by name.
 * Each test is a plain function from render state, input value and arguments to a bool, and the
 * table pairs these functions with their names, several names sharing one function. The
 * environment copies the table into its settings; run_named_test then looks names up there, not in
 * the table, so it follows the environment of the current render. Each test binds its arguments
 * before it looks at the input.
 */
#include <cmath>

#include "llm/jinja/arguments.h"
#include "llm/jinja/builtins.h"
#include "llm/jinja/object.h"
#include "llm/jinja/operators.h"
#include "llm/jinja/render_state.h"
#include "llm/jinja/unicode_text.h"

namespace velumi::llm::jinja {
namespace {

// A test that takes no argument beyond its input.
template <bool (*Check)(const Value&)>
bool plain(RenderState&, const Value& v, CallArgs& args) {
  bind_arguments("test", args);
  return Check(v);
}

bool is_defined(const Value& v) { return !v.is_undefined(); }
bool is_undefined(const Value& v) { return v.is_undefined(); }
bool is_none(const Value& v) { return v.is_none(); }
bool is_boolean(const Value& v) { return v.is_bool(); }
// Only a real boolean passes: 0 and the empty string are falsy but are not "false" here.
bool is_false(const Value& v) { return v.is_bool() && !v.as_bool(); }
bool is_true(const Value& v) { return v.is_bool() && v.as_bool(); }
bool is_integer(const Value& v) { return v.is_int(); }
bool is_float(const Value& v) { return v.is_float(); }
bool is_number(const Value& v) { return v.is_number(); }
bool is_string(const Value& v) { return v.is_string(); }
bool is_mapping(const Value& v) { return v.is_map(); }
// Anything with a length and items: strings, lists, maps (and undefined,
// whose length is 0).
bool is_sequence(const Value& v) { return v.is_string() || v.is_list() || v.is_map() || v.is_undefined(); }
bool is_iterable(const Value& v) { return v.is_string() || v.is_list() || v.is_map() || v.is_undefined(); }
// Undefined counts as callable because Jinja2's Undefined class defines a call method, even though
// calling it raises an error.
bool is_callable(const Value& v) { return v.is_undefined() || (v.is_object() && v.as_object().is_callable()); }
// The engine does no escaping, so no value is ever marked as escaped.
bool is_escaped(const Value&) { return false; }

// Follows Python's islower and isupper: the text needs at least one cased character and none of
// the opposite case. For "lower", "abc1" passes, while "aBc", "123" and the empty string fail.
template <bool Lower>
bool text_case(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments(Lower ? "lower" : "upper", args);
  // Other kinds are tested by their text, so the number 12 becomes "12" and fails for want of a
  // cased character.
  const std::string text = v.str(state.string_limit());
  bool cased = false;
  // The loop has no increment because next_code_point moves pos past the character it reads.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_code_point(text, pos);
    if (Lower ? unicode::is_upper(c) : unicode::is_lower(c)) return false;
    if (unicode::is_cased(c)) cased = true;
  }
  return cased;
}

// `value % divisor == 0` with Python's modulo.
bool remainder_is(RenderState& state, const Value& v, const Value& divisor, std::int64_t expected) {
  // Python's modulo takes the sign of the divisor, so -3 % 2 is 1 and -3 counts as odd. C++'s %
  // would give -1, which would not match the expected 1.
  const Value r = arithmetic(state, BinaryOp::modulo, v, divisor);
  return equals(r, Value(expected));
}

bool is_odd(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("odd", args);
  return remainder_is(state, v, Value(std::int64_t{2}), 1);
}

bool is_even(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("even", args);
  return remainder_is(state, v, Value(std::int64_t{2}), 0);
}

bool is_divisible_by(RenderState& state, const Value& v, CallArgs& args) {
  // The last argument makes "num" mandatory, so bound[0] can be read directly; joiner leaves it
  // out and reads its optional argument through get_or.
  const auto bound = bind_arguments<1>("divisibleby", args, {"num"}, 1);
  return remainder_is(state, v, bound[0], 0);
}

// `sameas`: Python's identity, which for these values is sameness of
// kind and value (small integers, None and booleans are shared objects);
// strings, lists and maps are the same only when they are one object.
bool is_same_as(RenderState&, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<1>("sameas", args, {"other"}, 1);
  const Value& other = bound[0];
  // Different kinds are never the same, so 1 and 1.0 differ here although they compare equal in
  // Python. The accessors below rely on both sides having one kind.
  if (v.kind() != other.kind()) return false;
  switch (v.kind()) {
    case Value::Kind::none:
    // Both sides have the same kind by now, so this is true for two nones and false for two
    // undefined values.
    case Value::Kind::undefined: return v.is_none();
    case Value::Kind::boolean: return v.as_bool() == other.as_bool();
    // CPython keeps shared objects for the integers -5 to 256 only. So 256 is the same as 256, but
    // 257 is not the same as 257.
    case Value::Kind::integer: return v.as_int() == other.as_int() && v.as_int() >= -5 && v.as_int() <= 256;
    case Value::Kind::string: return v.as_string().data() == other.as_string().data();
    case Value::Kind::list: return &v.as_list() == &other.as_list();
    case Value::Kind::map: return &v.as_map() == &other.as_map();
    case Value::Kind::object: return &v.as_object() == &other.as_object();
    // Kinds without a case end here, floats among them, so 1.5 is not the same as 1.5.
    default: return false;
  }
}

bool is_in(RenderState&, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<1>("in", args, {"seq"}, 1);
  // The operands swap places: the input is the item and the argument is the container, as in "2 is
  // in [1, 2]".
  return contains(bound[0], v);
}

// The operator is a template parameter, so each comparison becomes a separate function that fits
// the table's plain function pointer. All orderings are built from less_than by swapping or
// negating: 3 <= 3 holds because less_than(3, 3) is false.
template <CompareOp Op>
bool compares(RenderState&, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<1>("compare", args, {"other"}, 1);
  switch (Op) {
    case CompareOp::eq: return equals(v, bound[0]);
    case CompareOp::ne: return !equals(v, bound[0]);
    case CompareOp::lt: return less_than(v, bound[0]);
    case CompareOp::le: return !less_than(bound[0], v);
    case CompareOp::gt: return less_than(bound[0], v);
    case CompareOp::ge: return !less_than(v, bound[0]);
    default: return false;
  }
}

bool is_filter(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("filter", args);
  // The kind check must come first, since as_string needs a string; any other input gives false
  // instead of an error. Filters added with set_filter are found too.
  return v.is_string() && state.environment().filter(v.as_string()) != nullptr;
}

bool is_test(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("test", args);
  return v.is_string() && state.environment().test(v.as_string()) != nullptr;
}

// Names must be unique: the default settings insert these entries with emplace, which keeps the
// first of two equal names. Symbols such as "==" are ordinary keys, so a test can be passed by
// that name.
constexpr NamedTest tests[] = {
    {"defined", plain<is_defined>},
    {"undefined", plain<is_undefined>},
    {"none", plain<is_none>},
    {"boolean", plain<is_boolean>},
    {"false", plain<is_false>},
    {"true", plain<is_true>},
    {"integer", plain<is_integer>},
    {"float", plain<is_float>},
    {"number", plain<is_number>},
    {"string", plain<is_string>},
    {"mapping", plain<is_mapping>},
    {"sequence", plain<is_sequence>},
    {"iterable", plain<is_iterable>},
    {"callable", plain<is_callable>},
    {"escaped", plain<is_escaped>},
    {"lower", text_case<true>},
    {"upper", text_case<false>},
    {"odd", is_odd},
    {"even", is_even},
    {"divisibleby", is_divisible_by},
    {"sameas", is_same_as},
    {"in", is_in},
    {"filter", is_filter},
    {"test", is_test},
    {"==", compares<CompareOp::eq>},
    {"eq", compares<CompareOp::eq>},
    {"equalto", compares<CompareOp::eq>},
    {"!=", compares<CompareOp::ne>},
    {"ne", compares<CompareOp::ne>},
    {"<", compares<CompareOp::lt>},
    {"lt", compares<CompareOp::lt>},
    {"lessthan", compares<CompareOp::lt>},
    {"<=", compares<CompareOp::le>},
    {"le", compares<CompareOp::le>},
    {">", compares<CompareOp::gt>},
    {"gt", compares<CompareOp::gt>},
    {"greaterthan", compares<CompareOp::gt>},
    {">=", compares<CompareOp::ge>},
    {"ge", compares<CompareOp::ge>},
};

}  // namespace

std::span<const NamedTest> builtin_tests() { return tests; }

bool run_named_test(RenderState& state, std::string_view name, const Value& input, CallArgs& args) {
  const TestFunction test = state.environment().test(name);
  // An unknown name yields a null pointer, which must be caught before the call below.
  if (!test) template_error("No test named '{}'.", name);
  return test(state, input, args);
}

}  // namespace velumi::llm::jinja
