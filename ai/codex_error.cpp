/*
 * Builds the account service's errors and turns them into text. A factory starts from a bare kind
 * and fills in just the fields that kind uses, leaving the rest at their defaults. The two text
 * methods then choose by kind which fields to print, and to_error wraps the user's text in a
 * general Error with the carried error beneath it. Both texts pass an HTTP body through
 * quote_reply_body, so a long reply is shortened alike in each.
 */
#include "ai/codex_error.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/excerpt.h"
#include "runtime/http/status_reason.h"

namespace velumi::ai {
namespace {

std::string_view kind_name(CodexError::Kind kind) {
  switch (kind) {
    case CodexError::Kind::Request: return "Request";
    case CodexError::Kind::Middleware: return "Middleware";
    case CodexError::Kind::RuntimeHttpClient: return "RuntimeHttpClient";
    case CodexError::Kind::Json: return "Json";
    case CodexError::Kind::SecretStore: return "SecretStore";
    case CodexError::Kind::MissingToken: return "MissingToken";
    case CodexError::Kind::InvalidStoredToken: return "InvalidStoredToken";
    case CodexError::Kind::MissingRefreshToken: return "MissingRefreshToken";
    case CodexError::Kind::DeviceCodeTimeout: return "DeviceCodeTimeout";
    case CodexError::Kind::HttpStatus: return "HttpStatus";
  }
  // The switch has no default, so a compiler that checks enum switches can point out a new kind
  // without a name. This return serves a value outside the enumerators.
  return "";
}


}  // namespace

CodexError CodexError::carrying(Kind kind, Error cause) {
  CodexError e(kind);
  e.source_ = std::move(cause);
  return e;
}

CodexError CodexError::invalid_stored_token(std::string reason) {
  CodexError e(Kind::InvalidStoredToken);
  e.text_ = std::move(reason);
  return e;
}

CodexError CodexError::device_code_timeout(std::chrono::seconds timeout) {
  CodexError e(Kind::DeviceCodeTimeout);
  e.timeout_ = timeout;
  return e;
}

CodexError CodexError::http_status(std::string endpoint, int status, std::string body, std::size_t body_bytes) {
  CodexError e(Kind::HttpStatus);
  // Left at 0, the length has no effect: quote_reply_body takes the larger of it and the text's
  // own size.
  e.body_bytes_ = body_bytes;
  e.endpoint_ = std::move(endpoint);
  e.status_ = status;
  e.text_ = std::move(body);
  return e;
}

std::string CodexError::to_string() const {
  // Just the outermost message, and empty for a kind without a cause. The deeper causes are
  // attached by to_error.
  const std::string cause = source_ ? source_->message() : std::string();
  switch (kind_) {
    case Kind::Request: return fmt::format("request failed: {}", cause);
    case Kind::Middleware: return fmt::format("middleware request failed: {}", cause);
    case Kind::RuntimeHttpClient: return fmt::format("failed to build runtime http client: {}", cause);
    case Kind::Json: return fmt::format("failed to serialize or parse json: {}", cause);
    case Kind::SecretStore: return fmt::format("secret storage failed: {}", cause);
    case Kind::MissingToken: return "missing stored Codex OAuth token";
    case Kind::InvalidStoredToken: return fmt::format("stored Codex OAuth token is invalid: {}", text_);
    case Kind::MissingRefreshToken: return "stored Codex OAuth token does not include a refresh token";
    case Kind::DeviceCodeTimeout:
      return fmt::format("device code authorization timed out after {}s", timeout_.count());
    case Kind::HttpStatus:
      return fmt::format("{} returned {}: {}", endpoint_, runtime::status_with_reason(status_),
                         quote_reply_body(text_, body_bytes_));
  }
  return {};
}

std::string CodexError::debug_string() const {
  switch (kind_) {
    case Kind::HttpStatus:
      // Doubled braces are fmt's escape for literal ones. The status stays a bare number here,
      // while to_string adds its reason.
      return fmt::format("HttpStatus {{ endpoint: \"{}\", status: {}, body: \"{}\" }}", endpoint_, status_,
                         quote_reply_body(text_, body_bytes_));
    case Kind::InvalidStoredToken: return fmt::format("InvalidStoredToken(\"{}\")", text_);
    case Kind::DeviceCodeTimeout: return fmt::format("DeviceCodeTimeout({}s)", timeout_.count());
    default:
      // A carried error is printed through its to_string here, not its message as in the user's
      // text. MissingToken and MissingRefreshToken have no source and give their bare name.
      if (source_) return fmt::format("{}(\"{}\")", kind_name(kind_), source_->to_string());
      return std::string(kind_name(kind_));
  }
}

Error CodexError::to_error() const {
  Error shown(to_string());
  if (source_) return std::move(shown).caused_by(*source_);
  return shown;
}

std::string quote_reply_body(std::string_view body, std::size_t body_bytes, std::size_t max_bytes) {
  const std::size_t whole = std::max(body_bytes, body.size());
  // Both tests are needed. A kept start of 100 bytes from a body of 300 is under the 4096 limit,
  // yet 100 is not 300, so it still gets the mark "… (300 bytes)".
  if (whole <= max_bytes && body.size() == whole) return std::string(body);
  // The limit covers the quoted part alone; the mark comes on top of it. A complete ASCII body of
  // 5000 bytes gives its first 4096 and then "… (5000 bytes)".
  return fmt::format("{}… ({} bytes)", body.substr(0, utf8_prefix_length(body, max_bytes)), whole);
}

}  // namespace velumi::ai
