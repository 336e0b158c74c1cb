#pragma once
// A small TOML writer: tables, arrays of tables and scalar key/value lines,
// written in the order the caller gives them. Strings are written as basic
// strings with escapes, or as literal strings when that needs no escape
// (a Windows path, a text with double quotes).
//
//   toml::Writer w;
//   w.table("http");
//   w.integer("read_timeout", 300);
//   std::string text = w.take();

#include <cstdint>
#include <string>
#include <string_view>

namespace velumi::toml {

// A key as written: bare when it may be, else quoted.
std::string format_key(std::string_view key);
// A string value as written.
std::string format_string(std::string_view text);

class Writer {
 public:
  void table(std::string_view name);        // [name]
  void array_table(std::string_view name);  // [[name]]
  void string(std::string_view key, std::string_view value);
  void integer(std::string_view key, std::int64_t value);
  void unsigned_integer(std::string_view key, std::uint64_t value);
  void boolean(std::string_view key, bool value);
  // A value already in TOML form, e.g. "[]".
  void raw(std::string_view key, std::string_view value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void header(std::string_view open, std::string_view name, std::string_view close);
  std::string out_;
};

}  // namespace velumi::toml
