/*
 * Sends the service's requests and turns their outcomes into values or errors with the account's
 * secrets masked. Short exchanges are gathered by codex_exchange, which leaves the status
 * unjudged; its callers run ensure_success next and read_codex_body last. generate_image instead
 * parses the reply while it arrives, feeding chunks through an EventStreamReader into a
 * CodexStreamState. When its first send is refused, it renews the tokens through the token store
 * and sends once more with the same body. The methods are const and keep per-request state in
 * locals, so the token store is where concurrent requests meet.
 */
#include "ai/codex_client.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "ai/account_id.h"
#include "ai/codex_stream.h"
#include "ai/event_stream_reader.h"
#include "base/json/value.h"
#include "base/text/redaction.h"
#include "base/text/unicode_trim.h"
#include "runtime/http/body_text.h"
#include "runtime/http/url.h"

namespace velumi::ai {
namespace {

// Returns a view into the caller's string: "host//" gives "host", and a base of nothing but
// slashes gives an empty view.
std::string_view trim_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// The reply text masked first, then quoted: a secret across the cut is
// masked whole.
std::string no_image_message(const std::optional<std::string>& text, const CodexSecrets& secrets) {
  return fmt::format("Codex returned no image URL or image result. Response text: {}",
                     text ? quote_reply_body(secrets.apply(*text)) : std::string("none"));
}

// What one send of the image request came to.
struct Attempt {
  bool refused = false;  // a 401: the caller may refresh once
  Result<CodexImage> image = CodexImage{};
};

}  // namespace

std::string codex_join_url(std::string_view base, std::string_view path) {
  return fmt::format("{}/{}", trim_base(base), path);
}

std::string codex_accounts_url(std::string_view base, std::string_view path) {
  return fmt::format("{}/api/accounts/{}", trim_base(base), path);
}

std::string codex_device_redirect_uri(std::string_view base) {
  return fmt::format("{}/deviceauth/callback", trim_base(base));
}

std::string codex_user_agent() { return fmt::format("velumi-ai/{}", runtime::program_version()); }

std::string redact_secrets(std::string text, const CodexSecrets& secrets) { return secrets.apply(std::move(text)); }

CodexSecrets token_secrets(const CodexTokens& tokens) {
  CodexSecrets secrets{tokens.access_token};
  // The id and refresh tokens are optional; one that is not set adds nothing to the mask.
  for (const std::optional<std::string>* token : {&tokens.id_token, &tokens.refresh_token})
    if (*token) secrets.add(**token);
  return secrets;
}

CodexError body_decoding_error(const std::string& url, std::string reason,
                               const CodexSecrets& secrets) {
  // The reason is masked because a reader's message may quote part of the reply.
  return CodexError::request(Error("error decoding response body for url ({})", runtime::display_url(url))
                                 .caused_by(redact_secrets(std::move(reason), secrets)));
}

CodexResult<CodexReply> codex_exchange(const CodexClient& client, runtime::HttpRequest request,
                                       const sync::CancellationToken& cancel) {
  // Overwrites whatever deadline and token the caller put in the request; its retry rule and
  // redirect setting go through as given.
  request.total_timeout = client.config().exchange_timeout;
  request.cancel = cancel;
  CodexReply reply;
  runtime::BodySink sink{
      .on_head = [&](const runtime::HttpResponseHead& head) -> Result<void> {
        reply.status = head.status;
        reply.content_type = std::string(head.headers.get("Content-Type").value_or(""));
        return {};
      },
      .on_data = [&](std::string_view chunk) -> Result<void> {
        // The count takes in the whole chunk while the body stops at the cap, and a difference
        // between the two marks a cut reply. With 1,048,000 bytes kept, a chunk of 1,000 adds 576
        // to the body and 1,000 to the count.
        reply.body_bytes += chunk.size();
        if (reply.body.size() < kMaxReplyBytes)
          reply.body.append(chunk.substr(0, kMaxReplyBytes - reply.body.size()));
        // Success past the cap keeps the transfer going, so the count ends as the body's full
        // length.
        return {};
      }};
  auto head = client.web_client().stream(request, sink);
  if (!head) {
    const bool body_failed = head.error().kind == runtime::HttpFailureKind::body;
    // A status of 0 means on_head never ran, so there is no status to report and the failure stays
    // a request error.
    if (body_failed && reply.status != 0 && (reply.status < 200 || reply.status > 299)) {
      // An error reply whose body did not arrive still names its status.
      reply.body.clear();
      // Reset together with the body; a count left above the empty body's size would make the
      // reply look cut.
      reply.body_bytes = 0;
      return reply;
    }
    if (body_failed) return std::unexpected(CodexError::request(std::move(head.error().error)));
    return std::unexpected(CodexError::middleware(std::move(head.error().error)));
  }
  return reply;
}

CodexResult<void> ensure_success(const CodexReply& reply, const std::string& endpoint,
                                 const CodexSecrets& secrets) {
  if (reply.status >= 200 && reply.status <= 299) return {};
  std::optional<std::string_view> type;
  if (!reply.content_type.empty()) type = reply.content_type;
  // Decoded before masking, so that the secrets are looked for in the text as it will be shown.
  std::string text = redact_secrets(runtime::decode_body_text(reply.body, type), secrets);
  // 0 stands for a body kept whole. A reply of 3,000,000 bytes, cut to 1,048,576, passes 3,000,000
  // here.
  const std::size_t whole = reply.body_bytes > reply.body.size() ? reply.body_bytes : 0;
  return std::unexpected(CodexError::http_status(endpoint, reply.status, std::move(text), whole));
}

// The HTTP client must not be null: web_client() and generate_image dereference the pointer
// without a test.
CodexClient::CodexClient(CodexConfig config, std::shared_ptr<const runtime::HttpClient> web_client,
                         CodexTokenStore token_store)
    : config_(std::move(config)), web_client_(std::move(web_client)), token_store_(std::move(token_store)) {}

// A store that fails to load and a store without a record both give an empty mask, so callers get
// no sign of which it was.
CodexSecrets CodexClient::account_secrets() const {
  auto stored = token_store_.load();
  if (!stored || !*stored) return {};
  return token_secrets(**stored);
}

CodexResult<CodexTokens> CodexClient::refresh_tokens(const CodexTokens& refused,
                                                     const sync::CancellationToken& cancel) const {
  // The exchange works from the record the store passes in, not from `refused`, since the stored
  // refresh token is the current one.
  return token_store_.renew(refused, [&](const CodexTokens& stored) -> CodexResult<CodexTokens> {
    // A refresh token of nothing but whitespace counts as missing, which spares a request that
    // could not succeed; one with other characters is sent untrimmed.
    if (!stored.refresh_token || trim_unicode_whitespace(*stored.refresh_token).empty())
      return std::unexpected(CodexError::missing_refresh_token());
    const std::string url = codex_join_url(config_.auth_base_url, "oauth/token");
    runtime::HttpRequest request =
        runtime::HttpRequest::post_json(url, to_json(TokenRefreshRequest{config_.client_id, *stored.refresh_token}));
    request.retry = runtime::RetryRule::connect_only;
    // The body carries the refresh token, so a redirect must not take it to another address; a 3xx
    // then fails in ensure_success.
    request.follow_redirects = false;
    auto reply = codex_exchange(*this, std::move(request), cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    CodexSecrets secrets = token_secrets(stored);
    // The stored record may differ from the refused one, and the reply could echo tokens of
    // either.
    secrets.add(token_secrets(refused));
    if (auto ok = ensure_success(*reply, url, secrets); !ok) return std::unexpected(std::move(ok.error()));
    auto answer = read_codex_body<TokenRefreshResponse>(*reply, url, secrets);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return stored.merge_refresh(std::move(*answer));
  });
}

Result<CodexImage> CodexClient::generate_image(CodexImageRequest request, const sync::CancellationToken& cancel) const {
  VELUMI_TRY(config_.check());
  // Serialized once, before the tokens are loaded, so that a second send posts the very same
  // bytes.
  const std::string body = responses_body(request).to_json();
  auto loaded = token_store_.load();
  if (!loaded) return fail(loaded.error().to_error());
  if (!*loaded) return fail(CodexError::missing_token().to_error());
  CodexTokens tokens = std::move(**loaded);
  // Whatever the service echoes, of the tokens sent or of those renewed.
  CodexSecrets secrets = token_secrets(tokens);

  // One complete send with the given tokens. It captures `secrets` by reference, so tokens added
  // between two sends are masked in the second. The reader, the stream state and the error record
  // are made anew inside, so nothing of a refused send leaks into the next.
  auto send = [&](const CodexTokens& credentials, bool may_refresh) -> Attempt {
    runtime::HttpRequest post = runtime::HttpRequest::post_json(config_.responses_url, body);
    post.headers.add("Authorization", "Bearer " + credentials.access_token);
    // Tokens without a readable identifier still go out, just without this header.
    if (auto account = account_id(credentials, config_.namespace_claim))
      post.headers.add("chatgpt-account-id", *account);
    post.user_agent = codex_user_agent();
    post.retry = runtime::RetryRule::connect_only;
    post.follow_redirects = false;
    post.total_timeout = config_.image_timeout;
    post.cancel = cancel;

    Attempt attempt;
    // Holds the status of a successful answer too; its body is filled only for a status outside
    // 200–299.
    CodexReply error_reply;
    CodexStreamState state(config_.max_reply_text_bytes);
    std::optional<Error> stream_error;
    EventStreamReader reader([&](json::StreamedText& data) -> Result<void> {
      auto event = data.take_value();
      if (!event) return {};  // not one JSON value (a closing sentinel): skipped
      if (auto handled = state.handle_event(std::move(*event)); !handled) {
        // Kept aside, already masked, so that the service's own message can be reported below in
        // place of the transfer's account of why it stopped.
        stream_error = Error(secrets.apply(handled.error().message()));
        return fail(*stream_error);
      }
      return {};
    });
    runtime::BodySink sink{
        .on_head = [&](const runtime::HttpResponseHead& head) -> Result<void> {
          error_reply.status = head.status;
          error_reply.content_type = std::string(head.headers.get("Content-Type").value_or(""));
          // On the second send may_refresh is false, so a 401 is then read and reported like other
          // error replies instead of starting another renewal.
          if (head.status == 401 && may_refresh) {
            attempt.refused = true;
            // The text is just a signal to stop the transfer; it reaches no user, because
            // `refused` is tested before the transfer's result.
            return fail("refused");  // the body is not read
          }
          return {};
        },
        .on_data = [&](std::string_view chunk) -> Result<void> {
          // The status decides where the chunks go: an error body is plain text to quote, and the
          // event reader must not see it.
          if (error_reply.status < 200 || error_reply.status > 299) {
            error_reply.body_bytes += chunk.size();
            if (error_reply.body.size() < kMaxReplyBytes)
              error_reply.body.append(chunk.substr(0, kMaxReplyBytes - error_reply.body.size()));
            return {};
          }
          return reader.feed(chunk);
        }};
    auto head = web_client_->stream(post, sink);
    // Must come before the test of `head`, since stopping in on_head makes the transfer itself
    // count as failed.
    if (attempt.refused) return attempt;
    if (!head) {
      const runtime::HttpFailureKind kind = head.error().kind;
      // The order of these tests sets which cause is named. Cancellation comes first, then an
      // error from the event stream, because both also surface as a failed transfer.
      if (cancel.is_cancelled()) {
        // What the job reads as its end state, whatever the transfer said.
        attempt.image = fail("cancelled");
      } else if (stream_error) {
        attempt.image = fail(*stream_error);
      } else if (kind == runtime::HttpFailureKind::body || kind == runtime::HttpFailureKind::sink) {
        // Outside 200–299 the status matters more than the broken body, so the error is built from
        // a reply with an empty body. Calling error() there without a test is valid because
        // ensure_success fails for such a status.
        if (error_reply.status >= 200 && error_reply.status <= 299)
          attempt.image = fail(Error("failed to read the image stream of `{}`", config_.responses_url)
                                   .caused_by(head.error().error));
        else
          attempt.image = fail(ensure_success(CodexReply{error_reply.status, error_reply.content_type, {}, 0},
                                              config_.responses_url, secrets)
                                   .error()
                                   .to_error());
      } else {
        attempt.image = fail(CodexError::middleware(std::move(head.error().error)).to_error());
      }
      return attempt;
    }
    // The transfer is complete here, but an error status also completes, so it is judged before
    // the stream is.
    if (auto ok = ensure_success(error_reply, config_.responses_url, secrets); !ok) {
      attempt.image = fail(ok.error().to_error());
      return attempt;
    }
    // The reader is finished before the state is, so that an event it hands over at the end still
    // counts.
    if (auto done = reader.finish(); !done) {
      attempt.image = fail(Error("failed to read the image stream of `{}`", config_.responses_url)
                               .caused_by(done.error()));
      return attempt;
    }
    // finish() is called on an rvalue: `state` is used up here and must not be touched afterwards.
    CodexStreamResult result = std::move(state).finish();
    if (!result.image) {
      attempt.image = fail(Error(no_image_message(result.text, secrets)));
      return attempt;
    }
    attempt.image = std::move(*result.image);
    return attempt;
  };

  Attempt first = send(tokens, true);
  if (!first.refused) return std::move(first.image);
  auto renewed = refresh_tokens(tokens, cancel);
  // A renewal cut short by the caller reports "cancelled", the same text a cancelled send gives.
  if (!renewed) return fail(cancel.is_cancelled() ? Error("cancelled") : renewed.error().to_error());
  // Has to precede the second send, whose errors are masked through this same object.
  secrets.add(token_secrets(*renewed));
  Attempt second = send(*renewed, false);
  return std::move(second.image);
}

}  // namespace velumi::ai
