/*
 * Picks between the system keyring and a map in memory, and sends the secret operations to the one
 * picked. The presence check runs inside the first call that needs a store, not at construction.
 * From then on the choice holds, even if a keyring appears or goes away later.
 */
#include <map>

#include "base/log/log.h"
#include "runtime/secrets/secret_store.h"

namespace velumi::runtime {
namespace {

constexpr std::string_view kSessionSecretsLog = "velumi_runtime::secrets";

// Secrets held for the life of the process only. The values wipe
// themselves when replaced or dropped (`SecretText`).
class ProcessMemoryStore final : public SecretStore {
 public:
  Result<std::optional<SecretText>> get(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::optional<SecretText>();
    return std::optional<SecretText>(it->second);
  }
  Result<void> set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(key), SecretText(value));
    return {};
  }
  Result<void> remove(std::string_view key) override {
    std::lock_guard lock(mutex_);
    // Looked up first because the map's transparent comparison lets find take a string_view
    // without building a string; a missing key changes nothing.
    if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
    return {};
  }
  bool keeps_across_restarts() override { return false; }

 private:
  std::mutex mutex_;
  std::map<std::string, SecretText, std::less<>> entries_;
};

}  // namespace

SessionSecretStore::SessionSecretStore(std::shared_ptr<SecretStore> keyring, std::function<bool()> keyring_present)
    : keyring_(std::move(keyring)), keyring_present_(std::move(keyring_present)) {}

SecretStore& SessionSecretStore::store() {
  // Threads that arrive during the first check wait for its outcome. If the check throws, the flag
  // stays unset and the next call asks again.
  std::call_once(decided_, [this] {
    if (keyring_present_()) return;
    log::warn(kSessionSecretsLog, "no system keyring answers: secrets are kept in memory until the program ends");
    memory_ = std::make_unique<ProcessMemoryStore>();
  });
  // Reading memory_ needs no lock: it is written only inside the call_once above, which has
  // finished by now. Null means the keyring answered.
  return memory_ ? *memory_ : *keyring_;
}

Result<std::optional<SecretText>> SessionSecretStore::get(std::string_view key) { return store().get(key); }
Result<void> SessionSecretStore::set(std::string_view key, std::string_view value) { return store().set(key, value); }
Result<void> SessionSecretStore::remove(std::string_view key) { return store().remove(key); }

std::shared_ptr<SecretStore> session_secret_store() {
  // Made on first use and never torn down: detached tasks may still read
  // secrets while the program exits.
  static auto* store = new std::shared_ptr<SecretStore>(std::make_shared<SessionSecretStore>(
      std::make_shared<KeyringSecretStore>("velumi"), [] { return secrets::keyring_present(); }));
  return *store;
}

}  // namespace velumi::runtime
