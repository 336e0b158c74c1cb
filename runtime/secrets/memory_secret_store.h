#pragma once
// An in-memory credential store for tests: the same contract as the system
// store, plus failure injection per operation and key, and a record of the
// operations it was asked to do.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/secrets/secret_store.h"

namespace velumi::runtime {

class MemorySecretStore final : public SecretStore {
 public:
  enum class Operation { Get, Set, Remove };

  Result<std::optional<SecretText>> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;

  // Makes every later `op` on `key` fail with "injected failure"; an empty
  // key makes every `op` fail.
  void fail_on(Operation op, std::string key = {});
  // Every operation so far, as "get key", "set key", "remove key" (the
  // values are not recorded).
  std::vector<std::string> journal() const;
  // The current entries; for assertions.
  std::map<std::string, std::string> entries() const;

 private:
  bool should_fail(Operation op, std::string_view key) const;

  mutable std::mutex mutex_;
  std::map<std::string, SecretText, std::less<>> entries_;
  std::set<std::pair<Operation, std::string>> failures_;
  std::vector<std::string> journal_;
};

}  // namespace velumi::runtime
