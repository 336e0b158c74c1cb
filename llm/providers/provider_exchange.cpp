/*
 * Carries a provider request to its reply and turns the outcome into either text or an error that
 * can be shown. `exchange` collects the body and returns a decoded reply or a failure that records
 * how far the transfer got. `reply_text_at` then chains `check_reply`, `parse_reply_json` and
 * `take_string_at`, while `exchange_error` words a failed transfer for callers with their own
 * messages. The functions share no state; the secret is handed from one to the next only so that
 * error texts can be masked.
 */
#include "llm/providers/provider_exchange.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "base/log/log.h"
#include "base/text/excerpt.h"
#include "base/text/unicode_trim.h"
#include "runtime/http/body_text.h"
#include "runtime/http/status_reason.h"
#include "runtime/http/url.h"

namespace velumi::llm {
namespace {

constexpr std::string_view kProviderExchangeLog = "velumi_llm::providers";


}  // namespace

ExchangeResult exchange(const runtime::HttpClient& client, runtime::HttpRequest request,
                        const sync::CancellationToken& cancel, std::size_t max_bytes) {
  request.follow_redirects = false;
  if (request.method != "GET" && request.method != "HEAD") request.retry = runtime::RetryRule::unserved;
  request.cancel = cancel;

  // The body is kept as it arrives: in one buffer sized by Content-Length,
  // or else in chunks joined once at the end, so a large reply never sits in
  // memory twice over as a doubling buffer would.
  int status = 0;
  std::string content_type;
  std::string body;
  std::vector<std::string> chunks;
  std::size_t total = 0;
  runtime::BodySink sink{
      .on_head = [&](const runtime::HttpResponseHead& head) -> Result<void> {
        status = head.status;
        content_type = std::string(head.headers.get("Content-Type").value_or(""));
        // Each head starts from nothing, so if the client delivers another one after a retry,
        // bytes of the earlier attempt cannot mix with the new body.
        body.clear();
        chunks.clear();
        total = 0;
        if (auto length = head.headers.get("Content-Length")) {
          std::size_t declared = 0;
          auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), declared);
          // Content-Length is only a hint for the buffer. It counts when the whole value is a
          // decimal number within the limit, so a huge declared length reserves nothing; otherwise
          // the body simply goes through the chunks.
          if (error == std::errc() && end == length->data() + length->size() && declared <= max_bytes)
            body.reserve(declared);
        }
        return {};
      },
      .on_data = [&](std::string_view chunk) -> Result<void> {
        // The bytes that arrive are counted, whatever length was declared, and before the chunk is
        // stored. A body of exactly `max_bytes` passes; one byte more ends the transfer.
        total += chunk.size();
        if (total > max_bytes) return fail("the reply is larger than {} bytes", max_bytes);
        // Once one chunk is held apart, all later ones must be too, or the order breaks. With
        // capacity 100 and 90 bytes in `body`, a chunk of 20 goes to `chunks`; a following chunk
        // of 5 would fit in `body` but belongs after those 20.
        if (chunks.empty() && body.size() + chunk.size() <= body.capacity())
          body.append(chunk);
        else
          chunks.emplace_back(chunk);
        return {};
      }};
  auto head = client.stream(request, sink);
  const std::string shown = runtime::display_url(request.url);
  if (!head) {
    // Both kinds count as after the head, because `on_head` never fails and the size refusal comes
    // from `on_data`. `status` is then the one `on_head` stored; it is still 0 if no head came.
    const bool after_head =
        head.error().kind == runtime::HttpFailureKind::body || head.error().kind == runtime::HttpFailureKind::sink;
    log::info(kProviderExchangeLog, "provider request failed", {{"url", shown}, {"status", status}});
    return std::unexpected(ExchangeFailure{after_head ? ExchangeFailure::Stage::body : ExchangeFailure::Stage::send,
                                           status, std::move(head.error().error)});
  }
  if (!chunks.empty()) {
    // `body` holds the first bytes and `chunks` the rest in order of arrival. Swapping with an
    // empty string releases each piece once it is copied, where `clear()` could keep its memory.
    std::string joined;
    joined.reserve(total);
    joined.append(body);
    std::string().swap(body);
    for (std::string& held : chunks) {
      joined.append(held);
      std::string().swap(held);
    }
    body = std::move(joined);
  }
  log::debug(kProviderExchangeLog, "provider reply",
             {{"url", shown}, {"status", head->status}, {"bytes", body.size()}});
  // An empty Content-Type is treated like a missing one: the decoder is given no type.
  std::optional<std::string_view> type;
  if (!content_type.empty()) type = content_type;
  return ProviderReply{head->status, runtime::decode_body_text(std::move(body), type)};
}

std::string quote_body(std::string_view body, std::string_view secret) {
  // Only the quoted start is masked: a key reaching past the cut is masked
  // whole before the cut falls inside its "[REDACTED]".
  std::string masked = redact(std::string(body.substr(0, 2 * max_quoted_bytes)), secret);
  // Both tests are needed: masking can shrink the text below the limit although the body went on
  // past the part looked at. A body of 9000 bytes has its first 8192 masked, is cut to at most
  // 4096 and ends in "(9000 bytes)", even if the masked part was short.
  if (masked.size() <= max_quoted_bytes && body.size() <= 2 * max_quoted_bytes) return masked;
  masked.resize(utf8_prefix_length(masked, max_quoted_bytes));
  return fmt::format("{}… ({} bytes)", masked, body.size());
}

std::string failure_reply_text(std::string_view body, std::string_view secret) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return quote_body(body, secret);
  // An empty message counts as absent, so the next place is tried. For {"error":"busy"} the first
  // path fails because "error" is no object, and the second finds "busy".
  const auto message_at = [&](std::initializer_list<ReplyStep> path) {
    std::optional<std::string> message = take_string_at(*value, path);
    return message && !message->empty() ? message : std::nullopt;
  };
  std::optional<std::string> message = message_at({"error", "message"});
  if (!message) message = message_at({"error"});
  if (!message) message = message_at({"message"});
  if (!message) message = message_at({"detail"});
  return quote_body(message ? *message : body, secret);
}

Result<ProviderReply> check_reply(std::string_view name, ExchangeResult reply, std::string_view secret) {
  if (!reply) {
    ExchangeFailure& failure = reply.error();
    // Only a failure status gets this wording. A 2xx reply whose body broke off, or a request that
    // got no reply, passes on the client's own error.
    if (failure.stage == ExchangeFailure::Stage::body && (failure.status < 200 || failure.status > 299))
      return fail(Error("Failed to read {} error response body", name).caused_by(failure.error));
    return fail(std::move(failure.error));
  }
  if (reply->status >= 200 && reply->status <= 299) return std::move(*reply);
  // The search runs on a lower-cased copy so that the error below can still quote the reply in its
  // own case.
  std::string lowered = reply->text;
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool quota = reply->status == 429;
  // The phrases are looked for in the whole body and under any status outside 2xx, so a 403 that
  // mentions "Quota exceeded" is reported as a quota refusal too.
  for (std::string_view phrase : QUOTA_PHRASES) quota = quota || lowered.find(phrase) != std::string::npos;
  if (quota) return fail("provider_quota_exceeded:{}", name);
  return fail("{} API request failed ({}): {}", name, runtime::status_with_reason(reply->status),
              failure_reply_text(reply->text, secret));
}

Result<std::string> reply_text_at(std::string_view name, ExchangeResult exchanged, std::string_view secret,
                                  std::initializer_list<ReplyStep> path, std::string_view no_content) {
  auto reply = check_reply(name, std::move(exchanged), secret);
  // `check_reply` masks the body it quotes but passes the client's error on as it is, so the whole
  // error is masked here.
  if (!reply) return fail(redact(reply.error(), secret));
  auto value = parse_reply_json(reply->text);
  if (!value) return fail(redact(value.error(), secret));
  std::string().swap(reply->text);  // the text now lives in the tree; hold it once
  auto text = take_string_at(*value, path);
  if (!text) return fail(Error(std::string(no_content)));
  return std::move(*text);
}

Error exchange_error(const ExchangeFailure& failure, std::string_view send_failed, std::string_view body_failed,
                     std::string_view secret) {
  const bool after_head = failure.stage == ExchangeFailure::Stage::body;
  // Masking comes last so that it covers the attached cause as well as the message.
  return redact(Error(std::string(after_head ? body_failed : send_failed)).caused_by(failure.error), secret);
}

// The error is returned unmasked; `reply_text_at` masks it before passing it on.
Result<json::Value> parse_reply_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(Error("failed to decode the reply body as JSON").caused_by(value.error().to_string()));
  return std::move(*value);
}

// With the path "a", 1 the tree {"a":["x","y"]} yields "y", while {"a":["x"]} yields nothing,
// since index 1 is not below the size 1. An empty path asks for the root itself to be a string.
std::optional<std::string> take_string_at(json::Value& root, std::initializer_list<ReplyStep> path) {
  json::Value* at = &root;
  for (const ReplyStep& step : path) {
    if (const auto* member = std::get_if<std::string_view>(&step)) {
      if (!at->is_object()) return std::nullopt;
      // The tree is the caller's own, mutable: only the lookup is const.
      at = const_cast<json::Value*>(std::as_const(*at).find(*member));
    } else {
      const std::size_t index = std::get<std::size_t>(step);
      if (!at->is_array() || index >= at->as_array().size()) return std::nullopt;
      at = &at->as_array()[index];
    }
    if (!at) return std::nullopt;
  }
  if (!at->is_string()) return std::nullopt;
  // The string is moved out, so a second walk to the same place must not expect to find it again.
  return std::move(at->as_string());
}


}  // namespace velumi::llm
