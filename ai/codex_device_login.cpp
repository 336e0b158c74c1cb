/*
 * Runs a device-code sign-in and keeps a bounded record of how the attempts went.
 * start_device_login obtains the codes; complete_device_login polls with them, exchanges the
 * granted code and saves the tokens. run_codex_device_login wraps the second step and files its
 * outcome in CodexLoginAttempts, where other threads can read it. The attempt must have been
 * entered with start() beforehand, because finish() ignores an identifier it does not find. Two
 * mutexes guard the record, one for the attempts and one for the latest identifier.
 */
#include "ai/codex_device_login.h"

#include <algorithm>

#include "ai/account_id.h"

namespace velumi::ai {
namespace {

runtime::HttpRequest form_request(std::string url, std::string body) {
  runtime::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.body = std::move(body);
  return request;
}

}  // namespace

DeviceAuthorization DeviceAuthorization::create(std::string verification_url, std::string user_code,
                                                std::string device_auth_id, std::uint64_t interval_seconds) {
  // A service answering 0 is polled once a second, not in a busy loop; a
  // huge value is capped where it is used, by the time left.
  const auto seconds = std::clamp<std::uint64_t>(interval_seconds, 1, 365ULL * 24 * 3600);
  // An interval of 0 becomes 1 second, 5 stays 5, and anything above 31,536,000 (365 days) becomes
  // that, which fits the signed type and leaves room for conversion to finer units.
  return DeviceAuthorization{std::move(verification_url), std::move(user_code), std::move(device_auth_id),
                             std::chrono::seconds(static_cast<std::int64_t>(seconds))};
}

Result<DeviceAuthorization> start_device_login(const CodexClient& client, const sync::CancellationToken& cancel) {
  const CodexConfig& config = client.config();
  VELUMI_TRY(config.check());
  const std::string url = codex_accounts_url(config.auth_base_url, "deviceauth/usercode");
  auto reply = codex_exchange(
      client, runtime::HttpRequest::post_json(url, to_json(UserCodeRequest{config.client_id})), cancel);
  if (!reply) return fail(reply.error().to_error());
  // An account from an earlier sign-in may still be stored, and its tokens are masked in errors
  // here too.
  const CodexSecrets secrets = client.account_secrets();
  if (auto ok = ensure_success(*reply, url, secrets); !ok) return fail(ok.error().to_error());
  auto code = read_codex_body<UserCodeResponse>(*reply, url, secrets);
  if (!code) return fail(code.error().to_error());
  return DeviceAuthorization::create(codex_join_url(config.auth_base_url, "codex/device"), std::move(code->user_code),
                                     std::move(code->device_auth_id), code->interval);
}

Result<CodexTokens> complete_device_login(const CodexClient& client, const DeviceAuthorization& authorization,
                                          const sync::Clock& clock, const sync::CancellationToken& cancel) {
  const CodexConfig& config = client.config();
  VELUMI_TRY(config.check());
  // The time-out runs from this call, not from the moment the user code was issued.
  const auto start = clock.now();
  const std::string poll_url = codex_accounts_url(config.auth_base_url, "deviceauth/token");
  const std::string poll_body = to_json(TokenPollRequest{authorization.device_auth_id, authorization.user_code});
  // The service may echo the account's tokens as well as this sign-in's codes.
  CodexSecrets secrets = client.account_secrets();
  secrets.add(authorization.device_auth_id);

  std::optional<TokenPollSuccessResponse> granted;
  while (!granted) {
    if (cancel.is_cancelled()) return fail("device code sign-in cancelled");
    auto reply = codex_exchange(client, runtime::HttpRequest::post_json(poll_url, poll_body), cancel);
    // Tested ahead of the general failure, so that a request ended by the caller reads as a
    // cancelled sign-in and not as a network error.
    if (!reply && cancel.is_cancelled()) return fail("device code sign-in cancelled");
    if (!reply) return fail(reply.error().to_error());
    // Both statuses mean that the user has not finished yet, so they must be caught before
    // ensure_success would turn them into errors.
    if (reply->status == 403 || reply->status == 404) {
      const auto elapsed = clock.now() - start;
      if (elapsed >= config.device_code_timeout)
        return fail(CodexError::device_code_timeout(config.device_code_timeout).to_error());
      // The last wait is shortened to end at the deadline. With a time-out of 900 s, an interval
      // of 5 s and 898 s gone, it sleeps 2 s and polls again; a pending answer to that poll then
      // ends in the time-out error.
      const auto wait = std::min<sync::Clock::Duration>(authorization.interval, config.device_code_timeout - elapsed);
      if (clock.sleep_for(wait, cancel) == sync::WakeReason::cancelled) return fail("device code sign-in cancelled");
      continue;
    }
    if (auto ok = ensure_success(*reply, poll_url, secrets); !ok) return fail(ok.error().to_error());
    auto poll = read_codex_body<TokenPollSuccessResponse>(*reply, poll_url, secrets);
    if (!poll) return fail(poll.error().to_error());
    granted = std::move(*poll);
  }

  const std::string token_url = codex_join_url(config.auth_base_url, "oauth/token");
  // Added before the exchange is sent, so that an error reply echoing these values is masked as
  // well.
  secrets.add(granted->authorization_code);
  secrets.add(granted->code_verifier);
  secrets.add(granted->code_challenge);
  runtime::HttpRequest exchange = form_request(
      token_url, to_form(TokenExchangeForm{granted->authorization_code, config.auth_base_url, config.client_id,
                                           granted->code_verifier}));
  // The code is good for one exchange: sent again only when it never left.
  exchange.retry = runtime::RetryRule::connect_only;
  // The form carries the code and its verifier, which must not follow a redirect to another
  // address.
  exchange.follow_redirects = false;
  auto reply = codex_exchange(client, std::move(exchange), cancel);
  if (!reply) return fail(cancel.is_cancelled() ? Error("device code sign-in cancelled") : reply.error().to_error());
  if (auto ok = ensure_success(*reply, token_url, secrets); !ok) return fail(ok.error().to_error());
  auto answer = read_codex_body<TokenExchangeResponse>(*reply, token_url, secrets);
  if (!answer) return fail(answer.error().to_error());
  CodexTokens tokens = CodexTokens::from_exchange(std::move(*answer));
  // A failed save fails the sign-in, although the service has issued the tokens; success therefore
  // means that they are stored.
  if (auto saved = client.token_store().save(tokens); !saved) return fail(saved.error().to_error());
  return tokens;
}

std::string_view to_string(CodexAuthAttemptStatus status) {
  switch (status) {
    case CodexAuthAttemptStatus::pending: return "pending";
    case CodexAuthAttemptStatus::succeeded: return "succeeded";
    case CodexAuthAttemptStatus::failed: return "failed";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new status is not handled.
  return "";
}

std::vector<std::string> CodexLoginAttempts::start(const std::string& login_id) {
  std::vector<std::string> dropped;
  {
    // This lock is released before latest_mutex_ is taken. latest() holds latest_mutex_ while it
    // takes attempts_mutex_, so nesting them the other way round here could deadlock.
    std::lock_guard lock(attempts_mutex_);
    attempts_.insert_or_assign(login_id, CodexLoginAttempt{});
    started_.push_back(login_id);
    // The 33rd start makes the queue 33 long, and the oldest attempt is dropped even when it is
    // still pending.
    while (started_.size() > kKept) {
      // Erased before the identifier is moved out, since the lookup needs the string intact.
      attempts_.erase(started_.front());
      dropped.push_back(std::move(started_.front()));
      started_.pop_front();
    }
  }
  std::unique_lock lock(latest_mutex_);
  latest_ = login_id;
  return dropped;
}

void CodexLoginAttempts::finish(const std::string& login_id, CodexLoginAttempt outcome) {
  std::lock_guard lock(attempts_mutex_);
  // An attempt pushed out of the record has nothing left to update.
  if (auto it = attempts_.find(login_id); it != attempts_.end()) it->second = std::move(outcome);
}

std::optional<CodexLoginAttempt> CodexLoginAttempts::find(std::string_view login_id) const {
  std::lock_guard lock(attempts_mutex_);
  auto it = attempts_.find(login_id);
  if (it == attempts_.end()) return std::nullopt;
  // Returned as a copy, which stays valid after the lock is released and the entry changes.
  return it->second;
}

std::optional<std::pair<std::string, CodexLoginAttempt>> CodexLoginAttempts::latest() const {
  // Held to the end, so that the identifier and the state returned belong together.
  std::shared_lock latest_lock(latest_mutex_);
  if (!latest_) return std::nullopt;
  std::lock_guard lock(attempts_mutex_);
  auto it = attempts_.find(*latest_);
  // The latest identifier can be missing from the map: start() sets it after releasing the
  // attempts' lock, and other starts may have pushed the entry out in between.
  if (it == attempts_.end()) return std::nullopt;
  return std::pair{*latest_, it->second};
}

void run_codex_device_login(const CodexClient& client, const DeviceAuthorization& authorization,
                            const std::string& login_id, CodexLoginAttempts& attempts, const sync::Clock& clock,
                            const sync::CancellationToken& cancel) {
  auto tokens = complete_device_login(client, authorization, clock, cancel);
  // Tokens without a readable account identifier still count as a success, with account_id left
  // empty.
  if (tokens)
    attempts.finish(login_id, CodexLoginAttempt{CodexAuthAttemptStatus::succeeded,
                                                account_id(*tokens, client.config().namespace_claim), std::nullopt});
  else
    attempts.finish(login_id,
                    CodexLoginAttempt{CodexAuthAttemptStatus::failed, std::nullopt, tokens.error().message()});
}

}  // namespace velumi::ai
