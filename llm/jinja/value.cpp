/*
 * Builds template values, writes them as Python's str and repr, and compares them. A list or map
 * records its nesting depth when it is made, and one that is too deep throws, which bounds later
 * recursion over plain containers. Text is produced by append_value, which hands lists and maps to
 * their own writers; these call it back for their elements, one level deeper and with the same
 * byte limit. A namespace can come to contain itself, so its repr checks the running depth as
 * well.
 */
#include "llm/jinja/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/json/value.h"
#include "llm/jinja/number_text.h"
#include "llm/jinja/object.h"
#include "llm/jinja/template_error.h"
#include "llm/jinja/unicode_text.h"

namespace velumi::llm::jinja {
namespace {

// Reads the depth stored in the container, so nothing is walked. An object counts as 0 whatever it
// holds, so nesting that passes through a namespace is not added up here.
std::size_t depth_of(const Value& v) {
  if (v.is_list()) return v.as_list().depth;
  if (v.is_map()) return v.as_map().depth;
  return 0;
}

void check_depth(std::size_t depth) {
  if (depth > Value::max_depth) template_error("value nests more than {} levels deep", Value::max_depth);
}

void append_hex(std::string& out, char prefix, std::uint32_t code, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  // Code 0x200B with 4 digits shifts by 12, 8, 4 and 0, which appends "200b" after the backslash
  // and the prefix.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(code >> shift) & 0xF]);
}

// Python's `repr` of a string.
void append_string_repr(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's". A text with both
  // kinds of quote gets single quotes, and its own single quotes are escaped below.
  const char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = unicode::next_code_point(text, pos);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(out, 'x', c, 2);
    } else if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (unicode::is_printable(c)) {
      // Copies the bytes that next_code_point just consumed, so the character need not be encoded
      // again.
      out.append(text.substr(start, pos - start));
    } else if (c <= 0xFF) {
      append_hex(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      append_hex(out, 'u', c, 4);
    } else {
      append_hex(out, 'U', c, 8);
    }
  }
  out.push_back(quote);
}

void append_value(std::string& out, const Value& v, bool as_repr, std::size_t depth, std::size_t max_bytes);

void append_list(std::string& out, const List& list, std::size_t depth, std::size_t max_bytes) {
  out.push_back(list.tuple ? '(' : '[');
  bool first = true;
  for (const Value& item : list.items) {
    // Asks for the two separator bytes even before the first item. Numbers make no check of their
    // own, so this is what stops a long list of them near the limit.
    check_text_size(out.size(), 2, max_bytes);
    if (!first) out += ", ";
    first = false;
    append_value(out, item, true, depth + 1, max_bytes);
  }
  // A tuple of one item keeps its comma, as in (1,), since (1) would read as a plain number in
  // parentheses.
  if (list.tuple && list.items.size() == 1) out.push_back(',');
  out.push_back(list.tuple ? ')' : ']');
}

void append_map(std::string& out, const Map& map, std::size_t depth, std::size_t max_bytes) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map.entries) {
    check_text_size(out.size(), 2, max_bytes);
    if (!first) out += ", ";
    first = false;
    append_value(out, key, true, depth + 1, max_bytes);
    check_text_size(out.size(), 2, max_bytes);
    out += ": ";
    append_value(out, value, true, depth + 1, max_bytes);
  }
  out.push_back('}');
}

void append_value(std::string& out, const Value& v, bool as_repr, std::size_t depth, std::size_t max_bytes) {
  switch (v.kind()) {
    case Value::Kind::undefined:
      if (as_repr) out += "Undefined";
      return;
    case Value::Kind::none:
      out += "None";
      return;
    case Value::Kind::boolean:
      out += v.as_bool() ? "True" : "False";
      return;
    case Value::Kind::integer: {
      // The longest 64-bit integer text, -9223372036854775808, has 20 characters. to_chars writes
      // no terminator, so the end pointer marks the length.
      char buffer[24];
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, v.as_int()).ptr;
      out.append(buffer, end);
      return;
    }
    case Value::Kind::floating:
      append_float_repr(out, v.as_float());
      return;
    case Value::Kind::string:
      // Checked before and after: escapes may make a repr up to four times
      // longer than the text.
      check_text_size(out.size(), v.as_string().size(), max_bytes);
      if (as_repr)
        append_string_repr(out, v.as_string());
      else
        out += v.as_string();
      check_text_size(out.size(), 0, max_bytes);
      return;
    case Value::Kind::list:
      append_list(out, v.as_list(), depth, max_bytes);
      return;
    case Value::Kind::map:
      append_map(out, v.as_map(), depth, max_bytes);
      return;
    case Value::Kind::object:
      // The running depth goes along so that a cycle through a namespace comes to an end.
      v.as_object().append_repr(out, depth, max_bytes);
      return;
  }
}

}  // namespace

Value::Value(std::string s) : kind_(Kind::string), heap_(std::make_shared<std::string>(std::move(s))) {}

Value Value::none() {
  Value v;
  v.kind_ = Kind::none;
  return v;
}

Value Value::undefined(std::string hint) {
  Value v;
  // The kind stays undefined; the heap pointer carries just the hint. A default-built undefined
  // value has no heap pointer, which undefined_hint checks for.
  v.heap_ = std::make_shared<std::string>(std::move(hint));
  return v;
}

Value Value::list(std::vector<Value> items, bool tuple) {
  std::size_t depth = 0;
  // Looking at direct items is enough, as each knows its own depth: [[1], 2] has item depths 1 and
  // 0 and so gets depth 2. An item of depth 256 would make 257, which fails before the list is
  // made and before the depth is narrowed to 16 bits.
  for (const Value& item : items) depth = std::max(depth, depth_of(item));
  check_depth(depth + 1);
  auto list = std::make_shared<List>(List{std::move(items), tuple, static_cast<std::uint16_t>(depth + 1)});
  Value v;
  v.kind_ = Kind::list;
  v.heap_ = std::move(list);
  return v;
}

Value Value::map(Map entries) {
  std::size_t depth = 0;
  // Keys count too, since a tuple can be a key. Whatever depth the caller's map held is replaced,
  // because Map::set does not maintain it.
  for (const auto& [key, value] : entries.entries) depth = std::max({depth, depth_of(key), depth_of(value)});
  check_depth(depth + 1);
  entries.depth = static_cast<std::uint16_t>(depth + 1);
  Value v;
  v.kind_ = Kind::map;
  v.heap_ = std::make_shared<Map>(std::move(entries));
  return v;
}

Value Value::object(std::shared_ptr<Object> object) {
  Value v;
  v.kind_ = Kind::object;
  // The pointer must be stored as a pointer to Object, not to a derived class, because as_object
  // casts the untyped pointer straight back to Object.
  v.heap_ = std::move(object);
  return v;
}

Value Value::from_json(const json::Value& json) {
  switch (json.kind()) {
    case json::Value::Kind::null:
      return none();
    case json::Value::Kind::boolean:
      return Value(json.as_bool());
    case json::Value::Kind::number: {
      const json::Number& n = json.as_number();
      if (n.form == json::Number::Form::i64) return Value(n.i);
      // 9223372036854775807 still becomes an integer; one more no longer fits and becomes a float,
      // which may lose low digits.
      if (n.form == json::Number::Form::u64 && n.u <= static_cast<std::uint64_t>(INT64_MAX))
        return Value(static_cast<std::int64_t>(n.u));
      return Value(n.as_double());
    }
    case json::Value::Kind::string:
      return Value(json.as_string());
    case json::Value::Kind::array: {
      std::vector<Value> items;
      items.reserve(json.as_array().size());
      for (const json::Value& item : json.as_array()) items.push_back(from_json(item));
      return list(std::move(items));
    }
    case json::Value::Kind::object: {
      Map entries;
      entries.entries.reserve(json.as_object().size());
      for (const json::Member& member : json.as_object())
        entries.entries.emplace_back(Value(member.name), from_json(member.value));
      return map(std::move(entries));
    }
  }
  return {};
}

bool Value::is_tuple() const { return kind_ == Kind::list && as_list().tuple; }

double Value::as_float() const {
  switch (kind_) {
    case Kind::boolean: return scalar_.b ? 1.0 : 0.0;
    case Kind::integer: return static_cast<double>(scalar_.i);
    default: return scalar_.f;
  }
}

std::string_view Value::undefined_hint() const {
  // The returned view points into the shared hint string, so it must not outlive the last copy of
  // this value.
  if (kind_ != Kind::undefined || !heap_) return {};
  return *static_cast<const std::string*>(heap_.get());
}

std::size_t Value::depth() const { return depth_of(*this); }

bool Value::truthy() const {
  switch (kind_) {
    case Kind::undefined:
    case Kind::none: return false;
    case Kind::boolean: return scalar_.b;
    case Kind::integer: return scalar_.i != 0;
    // Negative zero is false, and NaN is true because it compares unequal to zero.
    case Kind::floating: return scalar_.f != 0.0;
    case Kind::string: return !as_string().empty();
    case Kind::list: return !as_list().items.empty();
    case Kind::map: return !as_map().entries.empty();
    case Kind::object: return true;
  }
  return false;
}

std::string Value::str(std::size_t max_bytes) const {
  if (kind_ == Kind::string) {
    check_text_size(0, as_string().size(), max_bytes);
    return std::string(as_string());
  }
  std::string out;
  append_value(out, *this, false, 0, max_bytes);
  return out;
}

void Value::append_str(std::string& out, std::size_t max_bytes) const {
  append_value(out, *this, false, 0, max_bytes);
}

std::string Value::repr(std::size_t max_bytes) const {
  std::string out;
  append_value(out, *this, true, 0, max_bytes);
  return out;
}

void Value::append_repr(std::string& out, std::size_t max_bytes) const {
  append_value(out, *this, true, 0, max_bytes);
}

std::string_view Value::python_type_name() const {
  switch (kind_) {
    case Kind::undefined: return "Undefined";
    case Kind::none: return "NoneType";
    case Kind::boolean: return "bool";
    case Kind::integer: return "int";
    case Kind::floating: return "float";
    case Kind::string: return "str";
    case Kind::list: return as_list().tuple ? "tuple" : "list";
    case Kind::map: return "dict";
    case Kind::object: return as_object().type_name();
  }
  return "object";
}

std::string Value::type_description() const {
  // None is named bare, while other kinds get the suffix, as in "str object".
  if (kind_ == Kind::none) return "None";
  return std::string(python_type_name()) + " object";
}

namespace {

// Python compares ints and floats exactly, not through a rounded double.
bool numbers_equal(const Value& a, const Value& b) {
  if (!a.is_float() && !b.is_float()) return a.as_int() == b.as_int();
  if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
  const double f = a.is_float() ? a.as_float() : b.as_float();
  const std::int64_t i = a.is_float() ? b.as_int() : a.as_int();
  // These tests must come before the cast below, which is undefined for NaN, infinities and values
  // out of range. The upper bound is exclusive because 2^63 itself does not fit a signed 64-bit
  // integer.
  if (!std::isfinite(f) || f != std::trunc(f) || f < -0x1p63 || f >= 0x1p63) return false;
  // Comparing as integers keeps 9007199254740993 apart from 9007199254740992.0; turning the
  // integer into a double would round it and make them equal.
  return static_cast<std::int64_t>(f) == i;
}

}  // namespace

bool equals(const Value& a, const Value& b) {
  // Must precede the kind test, so that true, 1 and 1.0 are equal to one another although their
  // kinds differ.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::undefined:
    case Value::Kind::none: return true;
    case Value::Kind::string: return a.as_string() == b.as_string();
    case Value::Kind::list: {
      const List& x = a.as_list();
      const List& y = b.as_list();
      // A tuple is not equal to a list, even when the items match.
      if (x.tuple != y.tuple || x.items.size() != y.items.size()) return false;
      for (std::size_t i = 0; i < x.items.size(); ++i)
        if (!equals(x.items[i], y.items[i])) return false;
      return true;
    }
    case Value::Kind::map: {
      const Map& x = a.as_map();
      const Map& y = b.as_map();
      if (x.size() != y.size()) return false;
      // The order of entries does not matter: {'a': 1, 'b': 2} equals {'b': 2, 'a': 1}. Each key
      // is searched for linearly, so the time grows with the square of the size.
      for (const auto& [key, value] : x.entries) {
        const Value* other = y.find(key);
        if (!other || !equals(value, *other)) return false;
      }
      return true;
    }
    // Objects are equal only when they are the same object; two namespaces with the same
    // attributes differ.
    case Value::Kind::object: return &a.as_object() == &b.as_object();
    default: return false;
  }
}

// The pointer leads into the entries and may dangle once set appends another. A string key can
// equal only a string, so the faster overload gives the same answer.
const Value* Map::find(const Value& key) const {
  if (key.is_string()) return find(key.as_string());
  for (const auto& [k, v] : entries)
    if (equals(k, key)) return &v;
  return nullptr;
}

const Value* Map::find(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k.is_string() && k.as_string() == key) return &v;
  return nullptr;
}

// An equal key keeps its place and its first form: setting 1.0 where the key 1 exists changes the
// value and leaves the key as 1.
void Map::set(Value key, Value value) {
  for (auto& [k, v] : entries) {
    if (equals(k, key)) {
      v = std::move(value);
      return;
    }
  }
  entries.emplace_back(std::move(key), std::move(value));
}

void check_text_size(std::size_t used, std::size_t more, std::size_t max_bytes) {
  // The first test keeps the subtraction in the second from wrapping, and subtracting avoids an
  // overflow of used + more. With 90 of 100 bytes used, 10 more pass and 11 fail.
  if (used > max_bytes || more > max_bytes - used)
    template_error("the text of a value exceeds the limit of {} bytes", max_bytes);
}

void Object::append_repr(std::string& out, std::size_t, std::size_t) const {
  out += '<';
  out += type_name();
  out += " object>";
}

// A missing attribute does not throw; it yields an undefined value whose hint explains it to
// whoever uses it later.
Value Object::get_attr(std::string_view name) const {
  return Value::undefined(fmt::format("'{} object' has no attribute '{}'", type_name(), name));
}

Value Object::call(RenderState&, CallArgs&) { template_error("'{}' object is not callable", type_name()); }

void Namespace::append_repr(std::string& out, std::size_t depth, std::size_t max_bytes) const {
  // Attributes can change after the namespace is made, so one may hold the namespace itself. Each
  // round through append_map adds a level, and such a cycle fails here at depth 257 instead of
  // exhausting the stack.
  if (depth > Value::max_depth) template_error("value nests more than {} levels deep", Value::max_depth);
  out += "<Namespace ";
  append_map(out, attributes, depth, max_bytes);
  out += '>';
}

Value Namespace::get_attr(std::string_view name) const {
  if (const Value* found = attributes.find(name)) return *found;
  return Value::undefined(fmt::format("'Namespace object' has no attribute '{}'", name));
}

void Function::append_repr(std::string& out, std::size_t, std::size_t) const {
  out += "<built-in function ";
  out += name_;
  out += '>';
}

}  // namespace velumi::llm::jinja
