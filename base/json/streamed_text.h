#pragma once
// A JSON text that arrives in pieces (the data of a server-sent event), with
// its long strings set aside as they arrive: a string of at least
// `aside_bytes` bytes without escapes or control characters is gathered in
// a buffer of its own, and the text keeps `""` in its place. Parsing then
// moves that buffer into the value instead of scanning and copying a large
// payload (a base64 image) once more after it has arrived.
//
// The pieces must together be valid UTF-8 (the caller checks them as they
// arrive); everything else is left to the parser, so `take_value` accepts
// and refuses exactly what `parse` does on the whole text.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/aside_strings.h"
#include "base/json/error.h"
#include "base/json/value.h"

namespace velumi::json {

class StreamedText {
 public:
  static constexpr std::size_t kDefaultAsideBytes = 64 * 1024;

  explicit StreamedText(std::size_t aside_bytes = kDefaultAsideBytes) : aside_bytes_(aside_bytes) {}

  void append(std::string_view piece);
  // True while a string that may still be set aside is being read.
  bool in_plain_string() const { return where_ == Where::plain_string; }
  // Takes `piece` as more of that string when all of it is plain ASCII
  // (`plain_prefix_length` of plain_bytes.h: no quote, backslash, control
  // character or byte from 0x80 up); otherwise takes nothing and says so.
  bool append_if_plain(std::string_view piece);
  // The whole text as it arrived.
  std::string text() const;
  // The text parsed as one JSON value; the text is empty afterwards.
  std::expected<Value, Error> take_value();
  void clear();

 private:
  enum class Where : unsigned char { outside, plain_string, other_string, after_backslash };

  void end_plain_string();
  void keep_open_string();

  std::size_t aside_bytes_;
  std::string text_;                // the text, `""` in place of each string set aside
  std::vector<AsideString> aside_;  // by offset in `text_`
  std::string plain_;               // the string being read while it may still be set aside
  Where where_ = Where::outside;
};

}  // namespace velumi::json
