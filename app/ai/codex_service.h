#pragma once
// The account service of the image-generation service as the application
// object holds it: the one client of the process (settings, token store,
// the shared HTTP client) and the record of the device-code sign-in
// attempts. `App::codex_sign_in`, `codex_auth_status` and `codex_sign_out`
// use it; the image jobs use its client.
//
// The records below are what the account routes answer: a started sign-in
// and the account's status with the latest attempt.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ai/codex_client.h"
#include "ai/codex_device_login.h"
#include "base/sync/cancellation_token.h"
#include "runtime/secrets/secret_store.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::app {

using ai::CodexAuthAttemptStatus;

// A started sign-in: what the user needs to enter the code.
struct CodexDeviceLogin {
  std::string login_id;
  std::string verification_url;
  std::string user_code;
  std::uint64_t interval_seconds = 0;
  std::uint64_t timeout_seconds = 0;
  bool operator==(const CodexDeviceLogin&) const = default;
};

// The latest sign-in attempt.
struct CodexDeviceLoginStatus {
  std::string login_id;
  CodexAuthAttemptStatus status = CodexAuthAttemptStatus::pending;
  std::optional<std::string> account_id;
  std::optional<std::string> error;
  bool operator==(const CodexDeviceLoginStatus&) const = default;
};

// Signed in whenever tokens are stored, whatever the attempts say.
struct CodexAuthStatus {
  bool signed_in = false;
  std::optional<std::string> account_id;
  std::optional<CodexDeviceLoginStatus> login;
  bool operator==(const CodexAuthStatus&) const = default;
};

class CodexService {
 public:
  explicit CodexService(ai::CodexClient client) : client_(std::move(client)) {}

  const ai::CodexClient& client() const { return client_; }
  ai::CodexLoginAttempts& attempts() { return attempts_; }
  const ai::CodexLoginAttempts& attempts() const { return attempts_; }

  // Makes `login_id` the latest attempt and returns the stop token for its
  // poll, a child of `parent`. Earlier attempts still pending keep polling;
  // an attempt pushed out of the record (see `CodexLoginAttempts::kKept`)
  // has its poll stopped, which also bounds the polls that run at once.
  sync::CancellationToken begin_login(const std::string& login_id, const sync::CancellationToken& parent) {
    std::lock_guard lock(poll_mutex_);
    for (const std::string& dropped : attempts_.start(login_id))
      if (auto poll = polls_.find(dropped); poll != polls_.end()) {
        poll->second.cancel();
        polls_.erase(poll);
      }
    sync::CancellationToken poll = parent.child();
    polls_.insert_or_assign(login_id, poll);
    return poll;
  }

 private:
  ai::CodexClient client_;
  ai::CodexLoginAttempts attempts_;
  std::mutex poll_mutex_;
  // The poll of each attempt in the record, by login identifier.
  std::map<std::string, sync::CancellationToken, std::less<>> polls_;
};

// The service of a running program: the settings of the build and the
// environment (`CodexConfig::defaults`), the runtime's HTTP client (one of
// the default settings when there is no runtime) and the system credential
// store's service "velumi". Fails only when that HTTP client cannot be
// built, as `RuntimeHttpClient`.
Result<std::shared_ptr<CodexService>> make_codex_service(const std::shared_ptr<runtime::RuntimeManager>& runtime);

// A service on the given settings, HTTP client and credential store (tests
// aim it at loopback fakes).
std::shared_ptr<CodexService> make_codex_service(ai::CodexConfig config,
                                                 std::shared_ptr<const runtime::HttpClient> web_client,
                                                 std::shared_ptr<runtime::SecretStore> secrets);

}  // namespace velumi::app
