// The credential store: the in-memory fake's contract, and the same contract
// against a real Secret Service in a private keyring.

#include <gtest/gtest.h>

#include "runtime/secrets/memory_secret_store.h"
#include "runtime/secrets/secret_store.h"
#include "runtime/secrets/testing/private_keyring.h"

namespace velumi::runtime {
namespace {

// The contract every store keeps; runs on the fake here and on the real
// keyring in the child below.
void check_store_contract(SecretStore& store, SecretStore& other_service) {
  const std::string key = "llm_provider_api_key_contract";
  auto missing = store.get(key);
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_FALSE(missing->has_value()) << "a key never written reads as none";
  EXPECT_TRUE(store.remove(key)) << "deleting a key never written succeeds";

  ASSERT_TRUE(store.set(key, "sk-first value"));
  auto first = store.get(key);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_TRUE(**first == std::string_view("sk-first value"));
  ASSERT_TRUE(store.set(key, "  sk-second  "));
  auto second = store.get(key);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_TRUE(**second == std::string_view("  sk-second  ")) << "the second write replaces the first, untrimmed";

  auto elsewhere = other_service.get(key);
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->has_value()) << "another service does not see the entry";

  ASSERT_TRUE(store.remove(key));
  auto gone = store.get(key);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST(MemorySecretStore, KeepsTheStoreContract) {
  MemorySecretStore store, other;
  check_store_contract(store, other);
}

TEST(MemorySecretStore, FailsWhereTold) {
  MemorySecretStore store;
  store.fail_on(MemorySecretStore::Operation::Set, "b");
  EXPECT_TRUE(store.set("a", "1"));
  auto refused = store.set("b", "2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "injected failure");
  EXPECT_EQ(store.entries(), (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST(SecretText, WipesAndCopies) {
  SecretText a{std::string_view("sk-123")};
  SecretText b = a;
  EXPECT_TRUE(a == b);
  SecretText c = std::move(a);
  EXPECT_TRUE(c == std::string_view("sk-123"));
  EXPECT_TRUE(a.empty()) << "a moved-from secret keeps nothing";
  std::string buffer = "short";
  SecretText::wipe(buffer);
  EXPECT_TRUE(buffer.empty());
}

TEST(KeyringSecretStore, KeepsTheStoreContractInARealKeyring) {
  auto run = testing::run_under_private_keyring("KeyringSecretStore.DISABLED_ContractChild");
  if (run.skipped) GTEST_SKIP() << run.skip_reason;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(KeyringSecretStore, DISABLED_ContractChild) {
  ASSERT_TRUE(testing::in_private_keyring()) << "runs only inside the private keyring";
  KeyringSecretStore store("velumi-test"), other("velumi-test-other");
  check_store_contract(store, other);
  // The free functions name the service explicitly and see the same entries.
  ASSERT_TRUE(secrets::set_secret("velumi-test", "shared", "v1"));
  auto read = store.get("shared");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_TRUE(**read == std::string_view("v1"));
  EXPECT_TRUE(secrets::delete_secret("velumi-test", "shared"));
}

}  // namespace
}  // namespace velumi::runtime
