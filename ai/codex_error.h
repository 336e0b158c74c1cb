#pragma once
// The error of every operation of the account service, with the texts a
// user sees ("{} returned {}: {}" and the others) and, for the variants
// that carry another error, that error as its cause.
//
//   if (reply.status == 401) return std::unexpected(CodexError::http_status(url, 401, body));
//   Error shown = codex_error.to_error();   // the text, then the cause's chain

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi::ai {

// At most this much of a reply body is quoted in an error.
inline constexpr std::size_t kMaxQuotedBodyBytes = 4096;

class CodexError {
 public:
  enum class Kind : std::uint8_t {
    Request,
    Middleware,
    RuntimeHttpClient,
    Json,
    SecretStore,
    MissingToken,
    InvalidStoredToken,
    MissingRefreshToken,
    DeviceCodeTimeout,
    HttpStatus,
  };

  static CodexError request(Error cause) { return carrying(Kind::Request, std::move(cause)); }
  static CodexError middleware(Error cause) { return carrying(Kind::Middleware, std::move(cause)); }
  static CodexError runtime_http_client(Error cause) { return carrying(Kind::RuntimeHttpClient, std::move(cause)); }
  static CodexError json(Error cause) { return carrying(Kind::Json, std::move(cause)); }
  static CodexError secret_store(Error cause) { return carrying(Kind::SecretStore, std::move(cause)); }
  static CodexError missing_token() { return CodexError(Kind::MissingToken); }
  static CodexError invalid_stored_token(std::string reason);
  static CodexError missing_refresh_token() { return CodexError(Kind::MissingRefreshToken); }
  static CodexError device_code_timeout(std::chrono::seconds timeout);
  // The text quotes at most `kMaxQuotedBodyBytes` of `body`; `body_bytes`
  // is the whole body's length when only its start was kept.
  static CodexError http_status(std::string endpoint, int status, std::string body, std::size_t body_bytes = 0);

  Kind kind() const { return kind_; }
  // The carried error of the five carrying variants.
  const std::optional<Error>& source() const { return source_; }
  const std::string& endpoint() const { return endpoint_; }
  int status() const { return status_; }
  const std::string& body() const { return text_; }

  // The text shown to a user: a carried error shows its outermost message.
  std::string to_string() const;
  // The variant and its values, for diagnostics ("HttpStatus { endpoint: …, status: 401, body: … }").
  std::string debug_string() const;
  // The text, then the carried error's chain as its cause.
  Error to_error() const;

  bool operator==(const CodexError&) const = default;

 private:
  explicit CodexError(Kind kind) : kind_(kind) {}
  static CodexError carrying(Kind kind, Error cause);

  Kind kind_;
  std::optional<Error> source_;
  std::string text_;  // the reason of InvalidStoredToken, the body of HttpStatus
  std::string endpoint_;
  int status_ = 0;
  std::size_t body_bytes_ = 0;
  std::chrono::seconds timeout_{0};
};

template <class T>
using CodexResult = std::expected<T, CodexError>;

// A reply body as an error text quotes it: whole up to `max_bytes`, else
// cut on a character boundary and followed by "… (N bytes)", N the whole
// body's length (`body_bytes` when larger than what was kept).
std::string quote_reply_body(std::string_view body, std::size_t body_bytes = 0,
                             std::size_t max_bytes = kMaxQuotedBodyBytes);

}  // namespace velumi::ai

template <>
struct fmt::formatter<velumi::ai::CodexError> : fmt::formatter<std::string> {
  auto format(const velumi::ai::CodexError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
