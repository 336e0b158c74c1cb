/*
 * Tests text byte by byte and builds a JSON string reader on that test. The empty text passes.
 */
#include "rpc/wire/identifier_text.h"

#include <algorithm>

#include "base/json/read.h"

namespace velumi::rpc::wire {

bool is_plain_identifier(std::string_view text, bool separators_allowed) {
  return std::ranges::none_of(text, [&](char c) {
    // Unsigned, so that UTF-8 bytes from 0x80 up cannot turn negative and count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || (!separators_allowed && (c == '/' || c == '\\'));
  });
}

std::string read_identifier(json::Source& src) {
  std::string text = json::read_string(src);
  if (!is_plain_identifier(text))
    src.fail("invalid value: an identifier with a control character or a path separator");
  return text;
}

}  // namespace velumi::rpc::wire
