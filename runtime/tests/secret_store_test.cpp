// The credential store: the in-memory fake's contract, and the same contract
// against a real Secret Service in a private keyring; the process's store,
// which keeps secrets in memory where no keyring answers.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/tests/missing_environment.h"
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

// Where no keyring answers, secrets live in memory for the process: the
// same contract, nothing asked of the keyring, and callers told that the
// entries end with the process. The question is asked once.
TEST(SessionSecretStore, WithoutAKeyringKeepsSecretsInMemory) {
  auto keyring = std::make_shared<MemorySecretStore>();
  int asked = 0;
  auto absent = [&] { return ++asked, false; };
  SessionSecretStore store(keyring, absent), other(std::make_shared<MemorySecretStore>(), absent);
  check_store_contract(store, other);
  EXPECT_FALSE(store.keeps_across_restarts());
  EXPECT_TRUE(keyring->journal().empty()) << "the keyring is never asked";
  EXPECT_EQ(asked, 2);  // once per store
}

TEST(SessionSecretStore, WithAKeyringUsesIt) {
  auto keyring = std::make_shared<MemorySecretStore>();
  SessionSecretStore store(keyring, [] { return true; });
  ASSERT_TRUE(store.set("k", "v"));
  EXPECT_TRUE(store.keeps_across_restarts());
  EXPECT_EQ(keyring->entries(), (std::map<std::string, std::string>{{"k", "v"}}));
  keyring->fail_on(MemorySecretStore::Operation::Get);
  EXPECT_FALSE(store.get("k")) << "a keyring that answers with an error is that error, not memory";
}

// Without a session bus (a server, a container, the README's run command
// over SSH) no keyring answers; in a private session with GNOME Keyring one does.
TEST(SessionSecretStore, AKeyringAnswersOnlyOnASessionBusThatHasOne) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velumi-test-bus", 1);
    unsetenv("DISPLAY");
    _exit(secrets::keyring_present() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a bus that cannot be reached has no keyring";

  auto run = testing::run_under_private_keyring("SessionSecretStore.DISABLED_KeyringChild");
  if (run.skipped) VELUMI_SKIP_MISSING_ENVIRONMENT() << run.skip_reason;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(SessionSecretStore, DISABLED_KeyringChild) {
  ASSERT_TRUE(testing::in_private_keyring()) << "runs only inside the private keyring";
  EXPECT_TRUE(secrets::keyring_present());
  SessionSecretStore store(std::make_shared<KeyringSecretStore>("velumi-test"), [] { return secrets::keyring_present(); });
  EXPECT_TRUE(store.keeps_across_restarts());
  ASSERT_TRUE(store.set("session", "v"));
  auto read = secrets::get_secret("velumi-test", "session");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_TRUE(**read == std::string_view("v"));
  EXPECT_TRUE(store.remove("session"));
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
  if (run.skipped) VELUMI_SKIP_MISSING_ENVIRONMENT() << run.skip_reason;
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
