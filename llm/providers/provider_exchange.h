#pragma once
// How every provider request travels and how its reply is judged:
//  - no redirect is followed (a 3xx is a failure reply), so no key header
//    ever reaches another host;
//  - a translation POST is sent again only when the service surely did not
//    act on it (no connection, 408, 429), since a served one may be billed;
//  - a reply is read whole up to `max_reply_bytes`, decoded by its charset;
//  - a reply body quoted in an error is capped and any echoed key masked,
//    and no error text carries the key.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/error.h"
#include "base/json/value.h"
#include "base/sync/cancellation_token.h"
#include "base/text/redaction.h"
#include "runtime/http/http_client.h"

namespace velumi::llm {

// A reply larger than this is refused (a broken or hostile server). A
// page's translation may be 1 MiB; this leaves room for the JSON around it.
inline constexpr std::size_t max_reply_bytes = std::size_t{4} << 20;
// At most this much of a reply body is quoted in an error.
inline constexpr std::size_t max_quoted_bytes = 4096;

// The texts of a failure reply that mark a quota or rate-limit refusal,
// matched in a copy of the body with A–Z lower-cased.
inline constexpr std::string_view QUOTA_PHRASES[] = {"insufficient_quota", "quota", "resource_exhausted",
                                                     "rate limit exceeded", "credit balance is too low"};

struct ProviderReply {
  int status = 0;
  std::string text;  // the body decoded to UTF-8
};

struct ExchangeFailure {
  enum class Stage : std::uint8_t { send, body };
  Stage stage = Stage::send;  // body: the head arrived, its body did not
  int status = 0;             // with `body`
  Error error;
};

using ExchangeResult = std::expected<ProviderReply, ExchangeFailure>;

// Sends a provider request under the rules above; `request.retry` is kept
// for GETs and set for POSTs.
ExchangeResult exchange(const runtime::HttpClient& client, runtime::HttpRequest request,
                        const sync::CancellationToken& cancel, std::size_t max_bytes = max_reply_bytes);

// A reply body for an error text: the secret masked; past
// `max_quoted_bytes` cut on a character boundary and followed by
// "… (N bytes)", N the whole body's length.
std::string quote_body(std::string_view body, std::string_view secret);

// A failure reply's body for an error text: the message the service wrote
// in its JSON ("error.message", a string "error", "message" or "detail",
// the first found), else the body itself; quoted as `quote_body` does.
std::string failure_reply_text(std::string_view body, std::string_view secret);

// The language-model services' status check: a 2xx reply passes; a failure
// reply becomes "provider_quota_exceeded:{name}" (429 or a quota phrase) or
// "{name} API request failed ({status}): {message}" (`failure_reply_text`); a failure reply whose body
// did not arrive "Failed to read {name} error response body".
Result<ProviderReply> check_reply(std::string_view name, ExchangeResult reply, std::string_view secret);

// A lenient walk through a reply: a member name or an index per step; any
// missing step, wrong kind, short array or a final value that is no string
// yields nothing. The string found is moved out of the tree.
using ReplyStep = std::variant<std::string_view, std::size_t>;
std::optional<std::string> take_string_at(json::Value& root, std::initializer_list<ReplyStep> path);

// The language-model services' whole reply handling: `check_reply`, the
// body as JSON, then the string at `path`, or `no_content` when there is
// none. No error carries `secret`.
Result<std::string> reply_text_at(std::string_view name, ExchangeResult reply, std::string_view secret,
                                  std::initializer_list<ReplyStep> path, std::string_view no_content);

// The machine-translation services' failure of an exchange: `send_failed`
// (no reply) or `body_failed` (the reply's body did not arrive), caused by
// the client's error, `secret` masked.
Error exchange_error(const ExchangeFailure& failure, std::string_view send_failed, std::string_view body_failed,
                     std::string_view secret);

// The reply body parsed as JSON, or the body-decoding error.
Result<json::Value> parse_reply_json(std::string_view text);



}  // namespace velumi::llm
