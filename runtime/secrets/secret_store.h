#pragma once
// Access to the operating system's credential store, the only place where
// secrets (provider API keys, account tokens) are kept. A `SecretStore` is
// bound to one service name ("velumi") and reads, writes and deletes entries
// named by a key such as "llm_provider_api_key_openai".
//
// `KeyringSecretStore` talks to the Secret Service (GNOME Keyring, KWallet)
// through libsecret; `SessionSecretStore` keeps secrets in memory where no
// keyring answers; `MemorySecretStore` (memory_secret_store.h) stands in for
// the system store in tests. Every call is synchronous and nothing is cached.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "runtime/secrets/secret_text.h"

namespace velumi::runtime {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The entry's value; none when the store has no such entry.
  virtual Result<std::optional<SecretText>> get(std::string_view key) = 0;
  // Creates the entry or replaces its value.
  virtual Result<void> set(std::string_view key, std::string_view value) = 0;
  // Removes the entry; a missing entry is a success.
  virtual Result<void> remove(std::string_view key) = 0;
  // False for a store whose entries end with the process: a caller then
  // keeps its own copy of a secret that must survive a restart.
  virtual bool keeps_across_restarts() { return true; }
};

// The system credential store. Entries are Secret Service items of the
// schema "org.velumi.Secret" with the attributes `service` and `account`
// (the key), stored in the default collection; the form is fixed so that an
// entry is found again after a restart. Errors carry the store's own
// message.
class KeyringSecretStore final : public SecretStore {
 public:
  explicit KeyringSecretStore(std::string service) : service_(std::move(service)) {}
  Result<std::optional<SecretText>> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;
  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

// The credential store of the running program: the system keyring, or,
// where none answers (no session bus, or no Secret Service on it, as on a
// machine without a desktop session), memory that lasts until the process
// ends. The choice is made once, at the first call; secrets are never
// written to disk in the clear either way.
class SessionSecretStore final : public SecretStore {
 public:
  // `keyring_present` is asked once, at the first call, whether `keyring` answers.
  SessionSecretStore(std::shared_ptr<SecretStore> keyring, std::function<bool()> keyring_present);
  Result<std::optional<SecretText>> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;
  bool keeps_across_restarts() override { return &store() == keyring_.get(); }

 private:
  SecretStore& store();

  std::shared_ptr<SecretStore> keyring_;
  std::function<bool()> keyring_present_;
  std::once_flag decided_;
  std::unique_ptr<SecretStore> memory_;
};

// The process's store over the system keyring's service "velumi": every
// user of secrets (provider keys, account tokens) shares it.
std::shared_ptr<SecretStore> session_secret_store();

namespace secrets {
// Whether a Secret Service can answer: a session bus is reachable and the
// service's name is owned on it or can be started.
bool keyring_present();
// The system store's operations with the service named explicitly.
Result<std::optional<SecretText>> get_secret(std::string_view service, std::string_view key);
Result<void> set_secret(std::string_view service, std::string_view key, std::string_view value);
Result<void> delete_secret(std::string_view service, std::string_view key);
}  // namespace secrets

}  // namespace velumi::runtime
