/*
 * Builds JSON text by appending straight to a string the caller owns, which must outlive the
 * writer. Every value, key and container opener goes through separate(), which decides on a comma
 * from a stack of flags, one per open container, and a flag set between a key and its value.
 * Closers pop that stack unchecked, so each needs its matching opener.
 */
#include "base/json/writer.h"

#include <charconv>
#include <cmath>

#include "base/json/float_text.h"

namespace velumi::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain_from = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    // Plain bytes are skipped here and copied later as one run. Without the unsigned cast, UTF-8
    // bytes could be negative and fall below 0x20.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain_from, k - plain_from));
    plain_from = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(text.substr(plain_from));
  out.push_back('"');
}

// In [1,2] the first element finds its flag true and writes no comma; the second finds it false
// and writes one. After a key nothing is due, and at top level the stack is empty.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
  return *this;
}

Writer& Writer::f32(float v) {
  // Tested before separate(), because null() calls it too; a second call after a key would put a
  // comma before the value.
  if (!std::isfinite(v)) return null();
  separate();
  out_ += f32_text(v);
  return *this;
}

Writer& Writer::f64(double v) {
  if (!std::isfinite(v)) return null();
  separate();
  out_ += f64_text(v);
  return *this;
}

Writer& Writer::string(std::string_view v) {
  separate();
  append_quoted(out_, v);
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return null();
    case Value::Kind::boolean: return boolean(v.as_bool());
    case Value::Kind::number: {
      const Number& n = v.as_number();
      // Integers keep their own form, since a double cannot hold every 64-bit value exactly.
      if (n.form == Number::Form::u64) return u64(n.u);
      if (n.form == Number::Form::i64) return i64(n.i);
      return f64(n.f);
    }
    case Value::Kind::string: return string(v.as_string());
    case Value::Kind::array:
      begin_array();
      for (const auto& item : v.as_array()) value(item);
      return end_array();
    case Value::Kind::object:
      begin_object();
      for (const auto& m : v.as_object()) key(m.name).value(m.value);
      return end_object();
  }
  return *this;
}

std::string to_text(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

}  // namespace velumi::json
