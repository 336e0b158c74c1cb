#pragma once
// An owned JSON value tree: the parsed arguments of agent tools and any other
// JSON that is held before it is read into a record. Objects keep their
// members in the order of the text; a name written twice keeps its first
// position and its last value (what the value reader expects). The value
// reader visits members in ascending byte order of their names itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/error.h"
#include "base/json/number.h"

namespace velumi::json {

class Value;

struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  // Defined below, once Member is complete.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(Number n);
  Value(std::uint64_t v);
  Value(std::int64_t v);
  Value(int v);
  Value(double v);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  // An object from members whose names are known to be distinct.
  static Value from_members(Object members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The member of that name, or null when this is no object or lacks it.
  const Value* find(std::string_view name) const;
  // Sets a member of an object: replaces the value of an existing name in
  // place, appends a new one.
  void set(std::string name, Value value);

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string name;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(Number n) : data_(n) {}
inline Value::Value(std::uint64_t v) : data_(Number::from_u64(v)) {}
inline Value::Value(std::int64_t v)
    : data_(v < 0 ? Number::from_i64(v) : Number::from_u64(static_cast<std::uint64_t>(v))) {}
inline Value::Value(int v) : Value(static_cast<std::int64_t>(v)) {}
inline Value::Value(double v) : data_(Number::from_f64(v)) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value Value::from_members(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

// Parses one JSON text (blanks around it allowed) with the tokenizer's
// grammar, depth limit and failure texts.
std::expected<Value, Error> parse(std::string_view text);

}  // namespace velumi::json
