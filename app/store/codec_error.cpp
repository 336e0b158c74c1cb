/*
 * Turns a codec error into a message: a fixed text for its kind, followed by the byte offset when
 * the error came from decoding.
 */
#include "app/store/codec_error.h"

namespace velumi::app::store {

std::string_view codec_error_text(CodecErrorKind kind) {
  switch (kind) {
    case CodecErrorKind::UnexpectedEnd: return "unexpected end of input";
    case CodecErrorKind::BadVarint: return "variable-length integer out of range";
    case CodecErrorKind::BadBool: return "boolean byte is neither 0 nor 1";
    case CodecErrorKind::BadUtf8: return "text is not valid UTF-8";
    case CodecErrorKind::BadOptionTag: return "option tag is neither 0 nor 1";
    case CodecErrorKind::InvalidValue: return "invalid value";
    case CodecErrorKind::FormatFailed: return "failed to format a value";
    case CodecErrorKind::TooLarge: return "record decodes to more memory than its length allows";
  }
  // Reached only by a value that matches none of the cases above.
  return "unknown codec error";
}

std::string CodecError::to_string() const {
  // Decoding fails at byte 1 at the earliest, once the sequence number is read.
  const bool encoding = kind == CodecErrorKind::FormatFailed || (kind == CodecErrorKind::TooLarge && offset == 0);
  if (encoding) return std::string(codec_error_text(kind));
  return fmt::format("{} at byte {}", codec_error_text(kind), offset);
}

}  // namespace velumi::app::store
