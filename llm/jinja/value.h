#pragma once
// The values a chat template works on, with the meaning Python gives them in
// Jinja2: undefined, none, booleans, 64-bit integers, floats, strings, lists
// and tuples, ordered maps, and objects (namespaces, macros, loop state,
// functions). Strings, lists and maps are immutable once built and shared
// between copies; only a namespace changes after it is made.
//
//   Value messages = Value::list({Value::map(std::move(first)), …});
//   std::string text = messages.str();  // "[{'role': 'user', …}]"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velumi::json {
class Value;
}

namespace velumi::llm::jinja {

class Object;
class Value;
struct List;
struct Map;

class Value {
 public:
  enum class Kind : std::uint8_t { undefined, none, boolean, integer, floating, string, list, map, object };

  // Undefined, with no hint.
  Value() = default;
  Value(bool b) : kind_(Kind::boolean) { scalar_.b = b; }  // NOLINT: values convert freely
  Value(std::int64_t i) : kind_(Kind::integer) { scalar_.i = i; }  // NOLINT
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}  // NOLINT
  Value(double f) : kind_(Kind::floating) { scalar_.f = f; }  // NOLINT
  Value(std::string s);  // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}  // NOLINT
  Value(const char* s) : Value(std::string(s)) {}  // NOLINT

  static Value none();
  // An undefined value that remembers why it is undefined ("'x' is
  // undefined"), for the error raised when it is used.
  static Value undefined(std::string hint);
  // Lists and maps nest at most `max_depth` levels; deeper fails.
  static Value list(std::vector<Value> items, bool tuple = false);
  static Value map(Map entries);
  static Value object(std::shared_ptr<Object> object);
  // A JSON document as values: objects become maps in member order, numbers
  // integers when they are whole and fit 64 bits, else floats.
  static Value from_json(const json::Value& json);

  static constexpr std::size_t max_depth = 256;

  Kind kind() const { return kind_; }
  bool is_undefined() const { return kind_ == Kind::undefined; }
  bool is_none() const { return kind_ == Kind::none; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_int() const { return kind_ == Kind::integer; }
  bool is_float() const { return kind_ == Kind::floating; }
  // Booleans count as numbers, as in Python.
  bool is_number() const { return kind_ == Kind::boolean || kind_ == Kind::integer || kind_ == Kind::floating; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_list() const { return kind_ == Kind::list; }
  bool is_map() const { return kind_ == Kind::map; }
  bool is_object() const { return kind_ == Kind::object; }
  bool is_tuple() const;

  bool as_bool() const { return scalar_.b; }
  // Booleans read as 0 and 1.
  std::int64_t as_int() const { return kind_ == Kind::boolean ? scalar_.b : scalar_.i; }
  double as_float() const;  // any number
  std::string_view as_string() const { return *static_cast<const std::string*>(heap_.get()); }
  const List& as_list() const { return *static_cast<const List*>(heap_.get()); }
  const Map& as_map() const { return *static_cast<const Map*>(heap_.get()); }
  Object& as_object() const { return *static_cast<Object*>(heap_.get()); }
  std::shared_ptr<Object> shared_object() const { return std::static_pointer_cast<Object>(heap_); }
  // Why this undefined value is undefined; empty when unknown.
  std::string_view undefined_hint() const;
  // The nesting depth of a list or map (1 for a flat one), 0 otherwise.
  std::size_t depth() const;

  // Python's truth value (undefined is false).
  bool truthy() const;
  // Python's `str()`: strings as they are, undefined as "", None and
  // booleans as "None", "True", "False", containers as their repr.
  // A list may hold one item many times over, and lists of such lists, so
  // its text can be vastly larger than the list: the forms with `max_bytes`
  // fail as soon as the text (with what `out` held before) grows past it.
  std::string str(std::size_t max_bytes = no_text_limit) const;
  void append_str(std::string& out, std::size_t max_bytes = no_text_limit) const;
  // Python's `repr()`.
  std::string repr(std::size_t max_bytes = no_text_limit) const;
  void append_repr(std::string& out, std::size_t max_bytes = no_text_limit) const;
  static constexpr std::size_t no_text_limit = static_cast<std::size_t>(-1);
  // "str object", "list object", "None", …: the type as Jinja2 names it in
  // its messages.
  std::string type_description() const;
  // Python's type name: "str", "int", "NoneType", …
  std::string_view python_type_name() const;

 private:
  Kind kind_ = Kind::undefined;
  union {
    bool b;
    std::int64_t i;
    double f;
  } scalar_{};
  // The string, List, Map, Object or undefined hint.
  std::shared_ptr<void> heap_;
};

struct List {
  std::vector<Value> items;
  bool tuple = false;
  std::uint16_t depth = 1;
};

// An ordered map; keys are compared as Python compares them (1 == 1.0).
struct Map {
  std::vector<std::pair<Value, Value>> entries;
  std::uint16_t depth = 1;

  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  // Replaces the value of an equal key in place, else appends.
  void set(Value key, Value value);
  std::size_t size() const { return entries.size(); }
};

// Python's `==`.
bool equals(const Value& a, const Value& b);

// Fails with "the text of a value exceeds the limit of {max_bytes} bytes"
// when `used` bytes and `more` would pass `max_bytes`: checked before each
// item and string that a value's text appends.
void check_text_size(std::size_t used, std::size_t more, std::size_t max_bytes);

}  // namespace velumi::llm::jinja
