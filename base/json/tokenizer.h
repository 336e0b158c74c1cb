#pragma once
// Pull tokenizer over the bytes of a JSON text. The record readers drive it
// value by value (there is no intermediate tree), and the value tree is built
// with it too, so both see one grammar and one set of failure texts:
//  - JSON blanks are space, tab, line feed and carriage return only; a
//    leading UTF-8 signature is "expected value";
//  - a counter of 128 levels is taken by every array and object, skipped
//    values included; the 128th level is "recursion limit exceeded";
//  - numbers keep their form (u64, i64, f64; "-0" is f64); a magnitude
//    beyond the double range is "number out of range";
//  - strings are unescaped and checked for UTF-8.
// Failures are thrown as ReadFailure (read_failure.h) with the syntax kind
// and the position: the offending byte included, or the end of the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/error.h"
#include "base/json/number.h"

namespace velumi::json {

class Tokenizer {
 public:
  static constexpr int max_depth = 128;

  enum class Start : std::uint8_t { null, boolean, number, string, array, object };

  explicit Tokenizer(std::string_view bytes) : text_(bytes) {}

  // Skips blanks and tells what kind of value starts here, without reading
  // it. Fails at the end of the input or on a byte that starts no value.
  Start peek_value();

  void read_null();
  bool read_bool();
  Number read_number();
  // The unescaped text; the view lives until the next read.
  std::string_view read_string();

  // '[' or '{' (after peek_value said so); takes one nesting level.
  void begin_array();
  void begin_object();
  // True when another element follows (positioned at it); false when the
  // array closed (its ']' read and its level given back).
  bool next_element();
  // True when another member follows (positioned at its name's quote);
  // false when the object closed.
  bool next_member();
  // The member name (after next_member), then the colon, separately, so that
  // a failure about the name points at the name.
  std::string_view read_key();
  void read_colon();
  // The closing brace of an object that must hold one member (an enumeration
  // in its tagged shape); anything else there is "expected value".
  void end_single_member_object();

  // Reads any value and drops it (its syntax and depth are still checked).
  void skip_value();

  // After the outermost value: only blanks may follow ("trailing characters").
  void finish();

  // Counts the byte ahead as examined (the reader is about to fail there).
  void examine_next_byte() {
    skip_blanks();
    if (pos_ < text_.size()) ++pos_;
  }

  // Position of the last byte examined: a failure raised now points here.
  std::size_t offset() const { return pos_; }
  // Line and column of the first `consumed` bytes.
  void position(std::size_t consumed, std::size_t& line, std::size_t& column) const;
  [[noreturn]] void fail_syntax(std::string_view message, std::size_t consumed) const;
  // A data failure located at the current position.
  [[noreturn]] void fail_data(std::string message) const;
  // A syntax failure at the byte now ahead (blanks skipped).
  [[noreturn]] void fail_syntax_here(std::string_view message);

 private:
  void skip_blanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }
  void take_level();
  void read_literal(std::string_view rest);
  std::uint32_t read_hex4();
  void read_escape();

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = max_depth;
  bool after_open_ = false;
  std::string scratch_;
};

}  // namespace velumi::json
