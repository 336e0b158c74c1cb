#pragma once
// Typed failures of the llama.cpp and mtmd handles: one type per kind of
// operation, each a variant (`kind`) with an optional payload. Each offers
// its message (what a user finally reads under the caller's context), a
// diagnostic form ("Unknown(2)") and, for wrapped conversion failures, the
// cause's text. `to_error()` turns one into the program's error chain:
//
//   auto batch_ok = batch.add(token, pos, seq, true);
//   if (!batch_ok) return fail(Error("failed to build prompt batch").caused_by(batch_ok.error().to_error()));

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi::llm {

// Shared storage of the binding's error types: variant name, message,
// payload's diagnostic form and the wrapped error's text.
class BindingError {
 public:
  const std::string& message() const { return message_; }
  // "Variant" or "Variant(payload)".
  std::string debug() const;
  // The wrapped conversion error's message, for variants that wrap one.
  const std::optional<std::string>& cause() const { return cause_; }
  // The numeric payload (return code, capacity), when the variant has one.
  std::optional<std::int64_t> code() const { return code_; }
  Error to_error() const { return Error(message_); }

  BindingError(std::string_view variant, std::string message, std::optional<std::string> payload_debug = {},
               std::optional<std::string> cause = {}, std::optional<std::int64_t> code = {});

 private:
  std::string variant_;
  std::string message_;
  std::optional<std::string> payload_debug_;
  std::optional<std::string> cause_;
  std::optional<std::int64_t> code_;
};

// Texts of the conversions the errors wrap.
std::string nul_error_text(std::size_t position);          // a text holding a NUL byte
std::string utf8_error_text(std::string_view bytes);       // bytes that are not UTF-8
std::string int_range_error_text();                        // a count beyond the target integer

class LlamaCppError : public BindingError {
 public:
  enum class Kind { BackendAlreadyInitialized };
  static LlamaCppError backend_already_initialized();
  Kind kind() const { return kind_; }

 private:
  LlamaCppError(Kind kind, BindingError base) : BindingError(std::move(base)), kind_(kind) {}
  Kind kind_;
};

class DecodeError : public BindingError {
 public:
  enum class Kind { NoKvCacheSlot, NTokensZero, Unknown };
  // From a non-zero return code of llama_decode.
  static DecodeError from_code(std::int32_t code);
  Kind kind() const { return kind_; }

 private:
  DecodeError(Kind kind, BindingError base) : BindingError(std::move(base)), kind_(kind) {}
  Kind kind_;
};

class LlamaModelLoadError : public BindingError {
 public:
  enum class Kind { NullError, NullResult, PathToStrError };
  static LlamaModelLoadError null_error(std::size_t nul_position);
  static LlamaModelLoadError null_result();
  static LlamaModelLoadError path_to_str(const std::string& path);
  Kind kind() const { return kind_; }

 private:
  LlamaModelLoadError(Kind kind, BindingError base) : BindingError(std::move(base)), kind_(kind) {}
  Kind kind_;
};

class LlamaContextLoadError : public BindingError {
 public:
  enum class Kind { NullReturn };
  static LlamaContextLoadError null_return();
  Kind kind() const { return kind_; }

 private:
  LlamaContextLoadError(Kind kind, BindingError base) : BindingError(std::move(base)), kind_(kind) {}
  Kind kind_;
};

class BatchAddError : public BindingError {
 public:
  enum class Kind { InsufficientSpace };
  static BatchAddError insufficient_space(std::size_t capacity);
  Kind kind() const { return kind_; }

 private:
  BatchAddError(Kind kind, BindingError base) : BindingError(std::move(base)), kind_(kind) {}
  Kind kind_;
};

class StringToTokenError : public BindingError {
 public:
  enum class Kind { NulError, CIntConversionError };
  static StringToTokenError nul_error(std::size_t nul_position);
  static StringToTokenError c_int_conversion();
  Kind kind() const { return kind_; }

 private:
  StringToTokenError(Kind kind, BindingError base) : BindingError(std::move(base)), kind_(kind) {}
  Kind kind_;
};

class TokenToStringError : public BindingError {
 public:
  enum class Kind { UnknownTokenType, InsufficientBufferSpace, FromUtf8Error };
  static TokenToStringError unknown_token_type();
  static TokenToStringError insufficient_buffer_space(std::int32_t code);
  static TokenToStringError from_utf8(std::string_view bytes);
  Kind kind() const { return kind_; }

 private:
  TokenToStringError(Kind kind, BindingError base) : BindingError(std::move(base)), kind_(kind) {}
  Kind kind_;
};

class MetaValError : public BindingError {
 public:
  enum class Kind { NullError, FromUtf8Error, NegativeReturn };
  static MetaValError null_error(std::size_t nul_position);
  static MetaValError from_utf8(std::string_view bytes);
  static MetaValError negative_return(std::int32_t code);
  Kind kind() const { return kind_; }

 private:
  MetaValError(Kind kind, BindingError base) : BindingError(std::move(base)), kind_(kind) {}
  Kind kind_;
};

class MtmdInitError : public BindingError {
 public:
  // `NotAvailable`: libmtmd could not be bound (missing, or lacking a name);
  // the text model side keeps working.
  enum class Kind { NullResult, CStringError, NotAvailable };
  static MtmdInitError null_result();
  static MtmdInitError c_string(std::size_t nul_position);
  static MtmdInitError not_available(const Error& reason);
  Kind kind() const { return kind_; }

 private:
  MtmdInitError(Kind kind, BindingError base) : BindingError(std::move(base)), kind_(kind) {}
  Kind kind_;
};

class MtmdBitmapError : public BindingError {
 public:
  enum class Kind { InvalidDataSize, NullResult };
  static MtmdBitmapError invalid_data_size();
  static MtmdBitmapError null_result();
  Kind kind() const { return kind_; }

 private:
  MtmdBitmapError(Kind kind, BindingError base) : BindingError(std::move(base)), kind_(kind) {}
  Kind kind_;
};

class MtmdTokenizeError : public BindingError {
 public:
  enum class Kind { BitmapCountMismatch, ImagePreprocessingError, CStringError, UnknownError };
  // From a non-zero return code of mtmd_tokenize.
  static MtmdTokenizeError from_code(std::int32_t code);
  static MtmdTokenizeError c_string(std::size_t nul_position);
  Kind kind() const { return kind_; }

 private:
  MtmdTokenizeError(Kind kind, BindingError base) : BindingError(std::move(base)), kind_(kind) {}
  Kind kind_;
};

class MtmdEvalError : public BindingError {
 public:
  enum class Kind { EvalFailure };
  static MtmdEvalError eval_failure(std::int32_t code);
  Kind kind() const { return kind_; }

 private:
  MtmdEvalError(Kind kind, BindingError base) : BindingError(std::move(base)), kind_(kind) {}
  Kind kind_;
};

}  // namespace velumi::llm
