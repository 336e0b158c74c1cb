#pragma once
// What Jinja2's operators do to values, as Python does it: arithmetic with
// Python's division and modulo, string and list concatenation and
// repetition, ordering, membership, attribute and item lookup (missing ones
// give undefined), slicing, iteration and length. Type errors and uses of
// undefined values throw a `TemplateFailure`.

#include <cstddef>
#include <string_view>
#include <vector>

#include "llm/jinja/ast.h"
#include "llm/jinja/value.h"

namespace velumi::llm::jinja {

class RenderState;

// Fails with the reason an undefined value is undefined.
[[noreturn]] void undefined_error(const Value& undefined);
inline void require_defined(const Value& v) {
  if (v.is_undefined()) undefined_error(v);
}

Value arithmetic(RenderState& state, BinaryOp op, const Value& a, const Value& b);
Value negate(const Value& v);
Value unary_plus(const Value& v);
// `a ~ b`: both as text.
Value concat(RenderState& state, const Value& a, const Value& b);

// Python's `a < b`; fails for values that have no order.
bool less_than(const Value& a, const Value& b);
// Python's `item in container`.
bool contains(const Value& container, const Value& item);

// `obj.name`: Python's attribute first (methods, when enabled), then the
// item; undefined when neither exists.
Value get_attribute(RenderState& state, const Value& obj, std::string_view name);
// `obj[key]`: the item first, then (for a string key) the attribute.
Value get_item(RenderState& state, const Value& obj, const Value& key);
// `obj[start:stop:step]` for strings, lists and tuples; absent bounds are
// undefined values.
Value slice(RenderState& state, const Value& obj, const Value& start, const Value& stop, const Value& step);

// The items a `for` loop visits: a list's items, a map's keys, a string's
// characters, nothing for undefined. Fails for other values.
Value iteration_list(RenderState& state, const Value& v);
// Python's `len()` (code points for strings; 0 for undefined).
std::size_t length_of(const Value& v);

// A string made by the render, checked against the size bound.
Value make_string(RenderState& state, std::string text);
// A list made by the render, checked against the length bound.
Value make_list(RenderState& state, std::vector<Value> items, bool tuple = false);
// A list of strings each made for it (characters, pieces, lines), counted
// with the memory of every string.
Value make_string_list(RenderState& state, std::vector<Value> items);

}  // namespace velumi::llm::jinja
