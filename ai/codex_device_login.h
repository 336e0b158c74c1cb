#pragma once
// Device-code sign-in: ask the authorization server for a user code, let
// the user enter it at the verification page in any browser, poll until
// they have, exchange the authorization code for the account's tokens and
// save them. Sign-in attempts are recorded by login identifier so that the
// interface can ask how the latest one went.
//
//   auto authorization = client.start_device_login();                 // show URL and code
//   attempts.start(login_id);
//   pool.spawn([=] { run_codex_device_login(client, *authorization, login_id, attempts, clock, cancel); });

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/codex_client.h"
#include "base/sync/cancellation_token.h"
#include "base/sync/clock.h"

namespace velumi::ai {

struct DeviceAuthorization {
  std::string verification_url;
  std::string user_code;
  std::string device_auth_id;
  std::chrono::seconds interval{5};  // at least 1 second

  static DeviceAuthorization create(std::string verification_url, std::string user_code, std::string device_auth_id,
                                    std::uint64_t interval_seconds);
};

// The user-code request: "{auth}/api/accounts/deviceauth/usercode".
// Cancelling `cancel` (its caller has gone) ends it at once.
Result<DeviceAuthorization> start_device_login(const CodexClient& client, const sync::CancellationToken& cancel = {});

// Polls "{auth}/api/accounts/deviceauth/token" (the first poll at once,
// then every interval while the answer is 403 or 404) until the user has
// authorized the device or the client's time-out has passed; then one code
// exchange at "{auth}/oauth/token" and the tokens saved. The deadline is
// tested only after a pending answer, so the poll made after the last wait
// still counts. Waits sleep on `clock`; `cancel` ends them and the request
// under way.
Result<CodexTokens> complete_device_login(const CodexClient& client, const DeviceAuthorization& authorization,
                                          const sync::Clock& clock, const sync::CancellationToken& cancel = {});

enum class CodexAuthAttemptStatus : unsigned char { pending, succeeded, failed };

std::string_view to_string(CodexAuthAttemptStatus status);

struct CodexLoginAttempt {
  CodexAuthAttemptStatus status = CodexAuthAttemptStatus::pending;
  std::optional<std::string> account_id;
  std::optional<std::string> error;
  bool operator==(const CodexLoginAttempt&) const = default;
};

// The sign-in attempts of the process, and the latest one's identifier.
// Entries are replaced when an attempt ends; an earlier attempt still
// pending goes on and records its own outcome. Only the `kKept` most
// recently started are kept, so repeated sign-ins do not grow the record.
class CodexLoginAttempts {
 public:
  static constexpr std::size_t kKept = 32;

  // Records a pending attempt and makes it the latest; returns the
  // identifiers of the oldest attempts it pushed out of the record.
  std::vector<std::string> start(const std::string& login_id);
  // Records the outcome of an attempt still in the record.
  void finish(const std::string& login_id, CodexLoginAttempt outcome);
  // The latest attempt's identifier and state, when there is one.
  std::optional<std::pair<std::string, CodexLoginAttempt>> latest() const;
  // Any kept attempt's state.
  std::optional<CodexLoginAttempt> find(std::string_view login_id) const;

 private:
  mutable std::mutex attempts_mutex_;
  std::map<std::string, CodexLoginAttempt, std::less<>> attempts_;
  std::deque<std::string> started_;  // oldest first, under attempts_mutex_
  mutable std::shared_mutex latest_mutex_;
  std::optional<std::string> latest_;
};

// One attempt's background work: `complete_device_login`, then its outcome
// recorded (the account identifier of the new tokens, or the error's text).
void run_codex_device_login(const CodexClient& client, const DeviceAuthorization& authorization,
                            const std::string& login_id, CodexLoginAttempts& attempts, const sync::Clock& clock,
                            const sync::CancellationToken& cancel = {});

}  // namespace velumi::ai
