#pragma once
// Compact JSON writer appending to a string: no blanks, members in the order
// written, commas placed by the writer. Strings get the standard escapes
// (\" \\ \b \f \n \r \t, other control characters as \u00xx, everything else
// as its UTF-8 bytes); 32-bit floats get the wire's float text; NaN and the
// infinities are written as null.
//
//   json::Writer w(out);
//   w.begin_object();
//   w.key("x").f32(1.5f);
//   w.key("ids").begin_array().u64(1).u64(2).end_array();
//   w.end_object();

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace velumi::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The next member's name, inside an object.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool v);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& f32(float v);
  Writer& f64(double v);
  Writer& string(std::string_view v);
  Writer& value(const Value& v);

 private:
  void separate();

  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal, quotes included.
void append_quoted(std::string& out, std::string_view text);

// One value as compact text.
std::string to_text(const Value& v);

}  // namespace velumi::json
