#pragma once
// The failures of the positional binary encoding of "scene.bin" and of the
// log frames. Decoding stops at the first failure and reports its kind; the
// byte offset where it happened is kept for diagnostics only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velumi::app::store {

enum class CodecErrorKind : std::uint8_t {
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOptionTag,
  InvalidValue,
  FormatFailed,
  // A record that would decode to more memory than its length allows (see
  // decoded_size.h), when decoding or encoding.
  TooLarge,
};

// The one-line text of a kind, for logs.
std::string_view codec_error_text(CodecErrorKind kind);

struct CodecError {
  CodecErrorKind kind;
  // Offset into the input where decoding stopped (0 for encoding failures).
  std::size_t offset = 0;

  // "<kind text> at byte <offset>"; encoding failures without the offset.
  std::string to_string() const;
  bool operator==(const CodecError& other) const { return kind == other.kind; }
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

}  // namespace velumi::app::store

template <>
struct fmt::formatter<velumi::app::store::CodecError> : fmt::formatter<std::string> {
  auto format(const velumi::app::store::CodecError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
