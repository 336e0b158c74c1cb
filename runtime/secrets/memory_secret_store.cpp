/*
 * Keeps secrets in a map behind one mutex, and lets a test make chosen operations fail. The three
 * store operations follow one order: take the lock, write the journal line, check for an injected
 * failure, then touch the map. A failed operation therefore appears in the journal but leaves the
 * entries as they were.
 */
#include "runtime/secrets/memory_secret_store.h"

namespace velumi::runtime {

// The caller must hold mutex_; locking it again here would deadlock. A failure registered under
// the empty key matches whatever key is asked for.
bool MemorySecretStore::should_fail(Operation op, std::string_view key) const {
  return failures_.contains({op, std::string()}) || failures_.contains({op, std::string(key)});
}

Result<std::optional<SecretText>> MemorySecretStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  journal_.push_back("get " + std::string(key));
  if (should_fail(Operation::Get, key)) return fail("injected failure");
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::optional<SecretText>();
  return std::optional<SecretText>(it->second);
}

Result<void> MemorySecretStore::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  journal_.push_back("set " + std::string(key));
  if (should_fail(Operation::Set, key)) return fail("injected failure");
  entries_.insert_or_assign(std::string(key), SecretText(value));
  return {};
}

Result<void> MemorySecretStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  journal_.push_back("remove " + std::string(key));
  if (should_fail(Operation::Remove, key)) return fail("injected failure");
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
  return {};
}

void MemorySecretStore::fail_on(Operation op, std::string key) {
  std::lock_guard lock(mutex_);
  failures_.insert({op, std::move(key)});
}

std::vector<std::string> MemorySecretStore::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

std::map<std::string, std::string> MemorySecretStore::entries() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> out;
  // Copies under the lock, so later operations do not change the map the caller holds.
  for (const auto& [key, value] : entries_) out.emplace(key, std::string(value.view()));
  return out;
}

}  // namespace velumi::runtime
