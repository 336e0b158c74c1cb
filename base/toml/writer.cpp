/*
 * Builds TOML text by appending to one string. Scalar calls turn their value into TOML form and
 * end in raw, which writes the line; keys and header names share the same quoting. A line belongs
 * to the last header written, so root keys must come before any header.
 */
#include "base/toml/writer.h"
#include "base/toml/bare_key.h"

#include <fmt/format.h>

namespace velumi::toml {

namespace {
// Without the cast, UTF-8 bytes such as 0xC3 would be negative where char is signed and count as
// control characters.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

std::string basic_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        else out.push_back(c);
    }
  }
  out += '"';
  return out;
}
}  // namespace

std::string format_key(std::string_view key) {
  // An empty key has no bare form and comes out as "".
  bool bare = !key.empty();
  for (char c : key) bare = bare && is_bare_key_char(c);
  return bare ? std::string(key) : basic_string(key);
}

// A literal string has no escapes, so a single quote or control character rules it out: C:\dir
// becomes 'C:\dir', but a text with both a backslash and a single quote is escaped.
std::string format_string(std::string_view text) {
  bool needs_escape = text.find_first_of("\"\\") != std::string_view::npos;
  bool literal_ok = text.find('\'') == std::string_view::npos;
  for (char c : text) literal_ok = literal_ok && !is_control(c);
  if (needs_escape && literal_ok) return "'" + std::string(text) + "'";
  return basic_string(text);
}

// The name is quoted as one key, not split at dots.
void Writer::header(std::string_view open, std::string_view name, std::string_view close) {
  if (!out_.empty()) out_ += '\n';
  out_ += open;
  out_ += format_key(name);
  out_ += close;
  out_ += '\n';
}

void Writer::table(std::string_view name) { header("[", name, "]"); }
void Writer::array_table(std::string_view name) { header("[[", name, "]]"); }

void Writer::string(std::string_view key, std::string_view value) { raw(key, format_string(value)); }
void Writer::integer(std::string_view key, std::int64_t value) { raw(key, fmt::format("{}", value)); }
void Writer::unsigned_integer(std::string_view key, std::uint64_t value) { raw(key, fmt::format("{}", value)); }
void Writer::boolean(std::string_view key, bool value) { raw(key, value ? "true" : "false"); }

void Writer::raw(std::string_view key, std::string_view value) {
  out_ += format_key(key);
  out_ += " = ";
  out_ += value;
  out_ += '\n';
}

}  // namespace velumi::toml
