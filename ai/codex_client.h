#pragma once
// The one client of the image-generation service for the process: its
// settings, the account's token store and the shared HTTP client. It holds
// nothing a request changes, so any number of requests share it.
//
// Requests that may act on the service (the token refresh, the code
// exchange, the image request) are sent again only after a failure to
// connect, when the service surely never saw them; a 5xx, 408, 429, a
// time-out or a dropped connection ends the call. Every address must be
// https, or http to this machine, and is checked before anything is sent.
// Every request has a deadline (`CodexConfig::exchange_timeout` for the
// account's requests, `image_timeout` for the image request) and stops when
// its caller's token is cancelled.
//
// No header or body is logged; a reply quoted in an error shows at most
// 4096 bytes, with every secret of the account (its tokens, a sign-in's
// codes) shown as "[REDACTED]" in every form `Redactor` knows.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/codex_config.h"
#include "ai/codex_error.h"
#include "ai/codex_login_records.h"
#include "ai/codex_responses_request.h"
#include "ai/codex_stream.h"
#include "ai/codex_token_store.h"
#include "base/sync/cancellation_token.h"
#include "base/text/redaction.h"
#include "runtime/http/http_client.h"

namespace velumi::ai {

// The secrets a reply may echo (tokens, a code, a verifier).
using CodexSecrets = Redactor;

// "{base}/{path}" with every trailing "/" of the base removed.
std::string codex_join_url(std::string_view base, std::string_view path);
// "{base}/api/accounts/{path}".
std::string codex_accounts_url(std::string_view base, std::string_view path);
// "{base}/deviceauth/callback".
std::string codex_device_redirect_uri(std::string_view base);

// "velumi-ai/<version>".
std::string codex_user_agent();

// At most this much of a reply read whole (token replies, error bodies).
inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;

class CodexClient {
 public:
  CodexClient(CodexConfig config, std::shared_ptr<const runtime::HttpClient> web_client, CodexTokenStore token_store);

  const CodexConfig& config() const { return config_; }
  const CodexTokenStore& token_store() const { return token_store_; }
  const runtime::HttpClient& web_client() const { return *web_client_; }

  // Renews tokens the service refused. Under the token store's lock the
  // stored record is read again: when its access token is no longer the
  // refused one, another request renewed it and it is used as it is;
  // otherwise one exchange with the token endpoint, then the merged record
  // is saved and returned.
  CodexResult<CodexTokens> refresh_tokens(const CodexTokens& refused,
                                          const sync::CancellationToken& cancel = {}) const;

  // One image request: the image the reply names (a URL, or a PNG's base64
  // text), or the error with the text a user reads. Cancelling `cancel`
  // ends it at once with "cancelled".
  Result<CodexImage> generate_image(CodexImageRequest request, const sync::CancellationToken& cancel = {}) const;

  // The tokens stored now, as secrets to mask (none when the store cannot
  // be read).
  CodexSecrets account_secrets() const;

 private:
  CodexConfig config_;
  std::shared_ptr<const runtime::HttpClient> web_client_;
  CodexTokenStore token_store_;
};

// A reply read whole, at most `kMaxReplyBytes` of its body kept.
struct CodexReply {
  int status = 0;
  std::string content_type;
  std::string body;
  std::size_t body_bytes = 0;  // the whole body's length
};

// Sends `request` on the client's HTTP client, within the client's
// `exchange_timeout` and until `cancel`: a failure to send or to get an
// answer is `Middleware`; a body that breaks off is `Request`, unless the
// status already failed the request (its body is then empty).
CodexResult<CodexReply> codex_exchange(const CodexClient& client, runtime::HttpRequest request,
                                       const sync::CancellationToken& cancel = {});

// A status outside 200–299 as `HttpStatus` naming `endpoint`, with the body
// decoded by its charset and every `secret` masked.
CodexResult<void> ensure_success(const CodexReply& reply, const std::string& endpoint,
                                 const CodexSecrets& secrets);

// The account's tokens.
CodexSecrets token_secrets(const CodexTokens& tokens);

// `text` with every secret shown as "[REDACTED]".
std::string redact_secrets(std::string text, const CodexSecrets& secrets);

// The `Request` error of a reply body that does not read, naming the URL.
CodexError body_decoding_error(const std::string& url, std::string reason,
                               const CodexSecrets& secrets);

// A reply body read as `T`; the reader's failure is `Request`.
template <class T>
CodexResult<T> read_codex_body(const CodexReply& reply, const std::string& url,
                               const CodexSecrets& secrets) {
  if (reply.body_bytes > reply.body.size())
    return std::unexpected(body_decoding_error(url, "the reply is larger than 1048576 bytes", secrets));
  auto read = read_codex_reply<T>(reply.body);
  if (!read) return std::unexpected(body_decoding_error(url, std::move(read.error()), secrets));
  return std::move(*read);
}

}  // namespace velumi::ai
