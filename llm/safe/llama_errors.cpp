/*
 * Builds the typed error values that the llama.cpp and mtmd handles return. Each factory pairs a
 * `Kind` with a `BindingError` holding the variant name, the message and, where there is one, a
 * payload, made through one of three local helpers or, for a path, directly. The variant name is
 * passed as text beside the `Kind`, so the two must be changed together. Values are complete once
 * built; `to_error()` later carries on only the message.
 */
#include "llm/safe/llama_errors.h"

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace velumi::llm {

// The variant name is copied into an owned string, so the view need only live for the call.
BindingError::BindingError(std::string_view variant, std::string message, std::optional<std::string> payload_debug,
                           std::optional<std::string> cause, std::optional<std::int64_t> code)
    : variant_(variant),
      message_(std::move(message)),
      payload_debug_(std::move(payload_debug)),
      cause_(std::move(cause)),
      code_(code) {}

// The payload alone decides the form: decode code 2 gives "Unknown(2)", while a variant without
// payload gives its bare name, such as "NTokensZero".
std::string BindingError::debug() const {
  if (!payload_debug_) return variant_;
  return fmt::format("{}({})", variant_, *payload_debug_);
}

// The position is the zero-based offset callers get from `find('\0')`: "ab\0c" reports 2.
std::string nul_error_text(std::size_t position) {
  return fmt::format("nul byte found in provided data at position: {}", position);
}

std::string utf8_error_text(std::string_view bytes) {
  // When no invalid byte is found, the length stands in for the index, so the text never shows the
  // huge value of `npos`.
  const std::size_t at = first_invalid_utf8(bytes);
  return fmt::format("invalid utf-8 sequence from index {}", at == std::string_view::npos ? bytes.size() : at);
}

std::string int_range_error_text() { return "out of range integral type conversion attempted"; }

namespace {

// For variants that have nothing beyond their message: payload, cause and code all stay empty.
BindingError plain(std::string_view variant, std::string message) { return BindingError(variant, std::move(message)); }

// The number is kept twice: as text for `debug()` and as an integer for callers that compute with
// it, as `token_to_piece` does.
BindingError with_code(std::string_view variant, std::string message, std::int64_t code) {
  return BindingError(variant, std::move(message), std::to_string(code), std::nullopt, code);
}

// A variant wrapping a conversion error: the payload's text is its cause.
BindingError wrapping(std::string_view variant, std::string message, std::string cause) {
  // The same text serves as payload and as cause, so `debug()` shows it in parentheses and
  // `cause()` returns it alone.
  return BindingError(variant, std::move(message), cause, cause);
}

}  // namespace

LlamaCppError LlamaCppError::backend_already_initialized() {
  return {Kind::BackendAlreadyInitialized, plain("BackendAlreadyInitialized", "BackendAlreadyInitialized")};
}

// Only 1 and -1 have their own kinds; every other code, such as 2 or -3, becomes `Unknown` and
// keeps its number. Zero is not singled out, so callers must test for success first.
DecodeError DecodeError::from_code(std::int32_t code) {
  if (code == 1) return {Kind::NoKvCacheSlot, plain("NoKvCacheSlot", "Decode Error 1: NoKvCacheSlot")};
  if (code == -1) return {Kind::NTokensZero, plain("NTokensZero", "Decode Error -1: n_tokens == 0")};
  return {Kind::Unknown, with_code("Unknown", fmt::format("Decode Error {}: unknown", code), code)};
}

LlamaModelLoadError LlamaModelLoadError::null_error(std::size_t nul_position) {
  const std::string text = nul_error_text(nul_position);
  // For position 3 the message reads "null byte in string nul byte found in provided data at
  // position: 3", while the cause holds only the part from "nul byte" on.
  return {Kind::NullError, wrapping("NullError", fmt::format("null byte in string {}", text), text)};
}

LlamaModelLoadError LlamaModelLoadError::null_result() {
  return {Kind::NullResult, plain("NullResult", "null result from llama cpp")};
}

LlamaModelLoadError LlamaModelLoadError::path_to_str(const std::string& path) {
  // The path stands bare in the message but in double quotes in the payload; no cause is set, as
  // no conversion error is wrapped.
  return {Kind::PathToStrError,
          BindingError("PathToStrError", fmt::format("failed to convert path {} to str", path), fmt::format("\"{}\"", path))};
}

LlamaContextLoadError LlamaContextLoadError::null_return() {
  return {Kind::NullReturn, plain("NullReturn", "null reference from llama.cpp")};
}

BatchAddError BatchAddError::insufficient_space(std::size_t capacity) {
  // `code()` carries the batch's whole capacity, not the number of missing places.
  return {Kind::InsufficientSpace, with_code("InsufficientSpace", fmt::format("Insufficient Space of {}", capacity),
                                             static_cast<std::int64_t>(capacity))};
}

StringToTokenError StringToTokenError::nul_error(std::size_t nul_position) {
  const std::string text = nul_error_text(nul_position);
  // Here the message is the conversion text itself, without a prefix, so message and cause are
  // equal.
  return {Kind::NulError, wrapping("NulError", text, text)};
}

StringToTokenError StringToTokenError::c_int_conversion() {
  const std::string text = int_range_error_text();
  return {Kind::CIntConversionError, wrapping("CIntConversionError", text, text)};
}

TokenToStringError TokenToStringError::unknown_token_type() {
  return {Kind::UnknownTokenType, plain("UnknownTokenType", "Unknown Token Type")};
}

TokenToStringError TokenToStringError::insufficient_buffer_space(std::int32_t code) {
  // The code keeps llama.cpp's negative sign: -12 means that 12 bytes are needed, and
  // `token_to_piece` negates it to size its second try.
  return {Kind::InsufficientBufferSpace,
          with_code("InsufficientBufferSpace", fmt::format("Insufficient Buffer Space {}", code), code)};
}

TokenToStringError TokenToStringError::from_utf8(std::string_view bytes) {
  const std::string text = utf8_error_text(bytes);
  return {Kind::FromUtf8Error, wrapping("FromUtf8Error", fmt::format("FromUtf8Error {}", text), text)};
}

MetaValError MetaValError::null_error(std::size_t nul_position) {
  const std::string text = nul_error_text(nul_position);
  return {Kind::NullError, wrapping("NullError", fmt::format("null byte in string {}", text), text)};
}

MetaValError MetaValError::from_utf8(std::string_view bytes) {
  const std::string text = utf8_error_text(bytes);
  return {Kind::FromUtf8Error, wrapping("FromUtf8Error", fmt::format("FromUtf8Error {}", text), text)};
}

MetaValError MetaValError::negative_return(std::int32_t code) {
  // The cause named in the message is only likely, so the raw return value is kept in the text and
  // in `code()`.
  return {Kind::NegativeReturn,
          with_code("NegativeReturn",
                    fmt::format("Negative return value. Likely due to a missing index or key. Got return value: {}",
                                code),
                    code)};
}

MtmdInitError MtmdInitError::null_result() {
  return {Kind::NullResult, plain("NullResult", "MTMD context initialization returned null")};
}

MtmdInitError MtmdInitError::c_string(std::size_t nul_position) {
  const std::string text = nul_error_text(nul_position);
  return {Kind::CStringError, wrapping("CStringError", fmt::format("Failed to create CString: {}", text), text)};
}

MtmdInitError MtmdInitError::not_available(const Error& reason) {
  // Only the text of `reason` is kept, as message, payload and cause alike; the error object
  // itself is not stored.
  return {Kind::NotAvailable, wrapping("NotAvailable", reason.to_string(), reason.to_string())};
}

MtmdBitmapError MtmdBitmapError::invalid_data_size() {
  return {Kind::InvalidDataSize, plain("InvalidDataSize", "Invalid data size for bitmap")};
}

MtmdBitmapError MtmdBitmapError::null_result() {
  return {Kind::NullResult, plain("NullResult", "Bitmap creation returned null")};
}

MtmdTokenizeError MtmdTokenizeError::from_code(std::int32_t code) {
  // 1 and 2 are the codes with a meaning of their own; any other, say 3, gives "Unknown error: 3"
  // with the number in `code()`.
  if (code == 1)
    return {Kind::BitmapCountMismatch,
            plain("BitmapCountMismatch", "Number of bitmaps does not match number of markers")};
  if (code == 2) return {Kind::ImagePreprocessingError, plain("ImagePreprocessingError", "Image preprocessing error")};
  return {Kind::UnknownError, with_code("UnknownError", fmt::format("Unknown error: {}", code), code)};
}

MtmdTokenizeError MtmdTokenizeError::c_string(std::size_t nul_position) {
  const std::string text = nul_error_text(nul_position);
  // The words "from text" tell this failure from the one in `MtmdInitError::c_string`, which
  // concerns the projector path.
  return {Kind::CStringError,
          wrapping("CStringError", fmt::format("Failed to create CString from text: {}", text), text)};
}

MtmdEvalError MtmdEvalError::eval_failure(std::int32_t code) {
  return {Kind::EvalFailure, with_code("EvalFailure", fmt::format("Eval failed with code: {}", code), code)};
}

}  // namespace velumi::llm
