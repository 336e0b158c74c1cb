// The account tokens in a real Secret Service: a private GNOME Keyring in a
// private D-Bus session (skipped where neither can be started). The same
// piece layout, values and older single entry as against the memory store.
#include <gtest/gtest.h>

#include <string>

#include "ai/codex_token_store.h"
#include "base/tests/missing_environment.h"
#include "runtime/secrets/testing/private_keyring.h"

namespace velumi::ai {
namespace {

TEST(CodexTokenStoreInKeyring, KeepsTheLayoutInARealKeyring) {
  auto run = runtime::testing::run_under_private_keyring("CodexTokenStoreInKeyring.DISABLED_LayoutChild");
  if (run.skipped) VELUMI_SKIP_MISSING_ENVIRONMENT() << run.skip_reason;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(CodexTokenStoreInKeyring, DISABLED_LayoutChild) {
  ASSERT_TRUE(runtime::testing::in_private_keyring()) << "runs only inside the private keyring";
  auto keyring = std::make_shared<runtime::KeyringSecretStore>("velumi");
  const CodexTokenStore store = codex_token_store_key(keyring);
  auto entry = [&](const std::string& key) -> std::optional<std::string> {
    auto value = keyring->get(key);
    EXPECT_TRUE(value) << value.error().to_string();
    if (!value || !*value) return std::nullopt;
    return std::string((*value)->view());
  };

  const std::string refresh = std::string(999, 'r') + "\xF0\x9F\x98\x80";  // 999 units, then a pair of two
  const CodexTokens tokens{std::nullopt, std::string(2500, 'a'), refresh, "Bearer", 3600, std::nullopt};
  ASSERT_TRUE(store.save(tokens));
  EXPECT_EQ(entry("codex_oauth_tokens_access_token_chunks"), "3");
  EXPECT_EQ(entry("codex_oauth_tokens_access_token_0"), std::string(1000, 'a'));
  EXPECT_EQ(entry("codex_oauth_tokens_access_token_2"), std::string(500, 'a'));
  EXPECT_EQ(entry("codex_oauth_tokens_refresh_token_chunks"), "2");
  EXPECT_EQ(entry("codex_oauth_tokens_refresh_token_1"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(entry("codex_oauth_tokens_expires_in_0"), "3600");
  EXPECT_EQ(entry("codex_oauth_tokens_id_token_chunks"), std::nullopt);
  auto loaded = store.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, tokens);

  // The older single entry is read while the fields are missing, and the
  // next save removes it.
  ASSERT_TRUE(store.clear());
  ASSERT_TRUE(keyring->set("codex_oauth_tokens", R"({"access_token":"old","expires_in":null})"));
  loaded = store.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->access_token, "old");
  ASSERT_TRUE(store.save(CodexTokens{.access_token = "new"}));
  EXPECT_EQ(entry("codex_oauth_tokens"), std::nullopt);

  ASSERT_TRUE(store.clear());
  loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::nullopt);
  EXPECT_EQ(entry("codex_oauth_tokens_access_token_chunks"), std::nullopt);
  EXPECT_EQ(entry("codex_oauth_tokens_access_token_0"), std::nullopt);
}

}  // namespace
}  // namespace velumi::ai
