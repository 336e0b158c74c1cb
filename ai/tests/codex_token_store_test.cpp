// The account tokens in the credential store: the piece layout, the
// readers' failure texts, the older single entry, whole-or-nothing saves
// and the renewal that only one of several refused requests performs.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "ai/codex_token_store.h"
#include "runtime/secrets/memory_secret_store.h"

namespace velumi::ai {
namespace {

using runtime::MemorySecretStore;

// The test and the token store share one memory store, so a test can plant raw entries, look at
// what a save wrote and make single calls fail. `secrets` has to stay declared before `store`,
// whose initializer uses it.
struct StoreFixture {
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  CodexTokenStore store = codex_token_store_key(secrets);

  // Writes past the token store, which is how damaged counts and the older single entry get in: a
  // normal save does not produce them.
  void put(const std::string& key, const std::string& value) { ASSERT_TRUE(secrets->set(key, value)); }
  // Returned by value, so a map taken before a save stays as it was and can be compared with the
  // one after it.
  std::map<std::string, std::string> entries() const { return secrets->entries(); }
};

// Every field is filled, so a field lost or left behind by a save shows up; the access token is
// the part that tests vary to tell two records apart.
CodexTokens full_record(std::string access = "access-1") {
  return CodexTokens{"id.token.x", std::move(access), "refresh-1", "Bearer", 3600, "openid"};
}

std::string error_text(const CodexError& e) { return e.to_string(); }

// The stored record; a failing load fails the test.
std::optional<CodexTokens> stored(const CodexTokenStore& store) {
  // Two levels: the outer result says whether the load worked, the inner optional whether a record
  // is stored. Being signed out is therefore a success without a value.
  auto loaded = store.load();
  // The streamed text is evaluated only when the check fails, so error() is not asked of a
  // successful load.
  EXPECT_TRUE(loaded) << loaded.error().to_string();
  return loaded ? *loaded : std::nullopt;
}

// Pieces are measured in UTF-16 units but checked here in bytes. 999 letters and the emoji make
// 1001 units, and since its pair is not split, the emoji moves whole to a second piece: 999 and 4
// bytes. With 998 letters the sum is exactly 1000 units, one piece of 1002 bytes.
TEST(CodexTokenStore, CutsFieldsIntoPiecesOfAtMostOneThousandUtf16Units) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two units
  const struct {
    std::string text;
    std::vector<std::size_t> piece_bytes;
  } rows[] = {
      {std::string(2500, 'a'), {1000, 1000, 500}},
      {std::string(1000, 'a'), {1000}},
      {std::string(999, 'a') + emoji, {999, 4}},
      {std::string(998, 'a') + emoji, {1002}},
      {"\xC3\xA9", {2}},
  };
  for (const auto& row : rows) {
    // A store per row, so that the third piece of a longer text cannot linger and upset the check
    // for a shorter one.
    StoreFixture f;
    CodexTokens tokens;
    tokens.access_token = row.text;
    ASSERT_TRUE(f.store.save(tokens));
    const auto entries = f.entries();
    EXPECT_EQ(entries.at("codex_oauth_tokens_access_token_chunks"), std::to_string(row.piece_bytes.size()));
    for (std::size_t i = 0; i < row.piece_bytes.size(); ++i)
      EXPECT_EQ(entries.at("codex_oauth_tokens_access_token_" + std::to_string(i)).size(), row.piece_bytes[i]);
    // Pieces are numbered from zero, so the count itself is the first number that must not exist.
    EXPECT_FALSE(entries.contains("codex_oauth_tokens_access_token_" + std::to_string(row.piece_bytes.size())));
    auto loaded = f.store.load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->access_token, row.text);
  }
}

TEST(CodexTokenStore, SavesAndLoadsEveryFieldAndDropsEmptyOnes) {
  StoreFixture f;
  ASSERT_TRUE(f.store.save(full_record()));
  // The number is kept as decimal text in the same piece layout as the other fields.
  EXPECT_EQ(f.entries().at("codex_oauth_tokens_expires_in_0"), "3600");
  EXPECT_EQ(stored(f.store), std::optional<CodexTokens>(full_record()));

  CodexTokens fewer = full_record("access-2");
  // Two ways of having no value, an empty text and none at all, must both remove what the first
  // save wrote for that field.
  fewer.id_token = "";
  fewer.scope.reset();
  ASSERT_TRUE(f.store.save(fewer));
  // Testing by prefix covers the count entry and every piece, whatever its number.
  for (const auto& [key, value] : f.entries()) {
    EXPECT_FALSE(key.starts_with("codex_oauth_tokens_id_token")) << key;
    EXPECT_FALSE(key.starts_with("codex_oauth_tokens_scope")) << key;
  }
  auto loaded = f.store.load();
  ASSERT_TRUE(loaded && *loaded);
  // The empty text does not survive the round trip: it is read back as absent.
  EXPECT_EQ((*loaded)->id_token, std::nullopt);
  EXPECT_EQ((*loaded)->access_token, "access-2");

  // An empty access token leaves no entry: signed out.
  ASSERT_TRUE(f.store.save(CodexTokens{}));
  EXPECT_EQ(stored(f.store), std::optional<CodexTokens>());
  ASSERT_TRUE(f.store.save(full_record()));
  ASSERT_TRUE(f.store.clear());
  // The raw entries are checked as well as the load, since a forgotten piece without its count
  // could go unnoticed by a load.
  EXPECT_TRUE(f.entries().empty());
  EXPECT_EQ(stored(f.store), std::optional<CodexTokens>());
}

// A count may carry a plus sign but no minus, space or trailing letter. Twenty-one nines are too
// many for 64 bits, whose largest value has 20 digits.
TEST(CodexTokenStore, ReadsPieceCountsStrictly) {
  const struct {
    std::string count;
    std::string expected;  // the text read, or the error's text
  } rows[] = {
      {"+2", "ab"},
      {"0", ""},
      {"-1", "stored Codex OAuth token is invalid: scope chunk count is invalid: invalid digit found in string"},
      {"2x", "stored Codex OAuth token is invalid: scope chunk count is invalid: invalid digit found in string"},
      {" 2", "stored Codex OAuth token is invalid: scope chunk count is invalid: invalid digit found in string"},
      {"+", "stored Codex OAuth token is invalid: scope chunk count is invalid: invalid digit found in string"},
      {"", "stored Codex OAuth token is invalid: scope chunk count is invalid: cannot parse integer from empty string"},
      {std::string(21, '9'),
       "stored Codex OAuth token is invalid: scope chunk count is invalid: number too large to fit in target type"},
      {"3", "stored Codex OAuth token is invalid: scope is missing chunk 2 of 3"},
  };
  // Each row has pieces 0 and 1 in place, so the count alone decides: "+2" joins them to "ab", "0"
  // reads neither, and "3" fails on piece 2, the third from zero.
  for (const auto& row : rows) {
    StoreFixture f;
    f.put("codex_oauth_tokens_scope_chunks", row.count);
    f.put("codex_oauth_tokens_scope_0", "a");
    f.put("codex_oauth_tokens_scope_1", "b");
    // Reading the one field avoids load(), so no access token has to be planted for the scope to
    // be reached.
    auto read = f.store.read_field(CodexTokenField::scope);
    // "(absent)" stands for a missing field, which lets the "0" row show that a count of zero is
    // an empty text and not an absent one.
    EXPECT_EQ(read ? read->value_or("(absent)") : error_text(read.error()), row.expected) << row.count;
  }
}

// The `expires_in` row also holds a sound access token, so the number is the only thing wrong with
// it.
TEST(CodexTokenStore, LoadReportsDamagedEntries) {
  const struct {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string expected;
  } rows[] = {
      {{{"codex_oauth_tokens_access_token_chunks", "2"}, {"codex_oauth_tokens_access_token_0", "a"}},
       "stored Codex OAuth token is invalid: access_token is missing chunk 1 of 2"},
      {{{"codex_oauth_tokens_access_token_chunks", "1"},
        {"codex_oauth_tokens_access_token_0", "a"},
        {"codex_oauth_tokens_expires_in_chunks", "1"},
        {"codex_oauth_tokens_expires_in_0", "soon"}},
       "stored Codex OAuth token is invalid: expires_in is not a u64: invalid digit found in string"},
      {{{"codex_oauth_tokens", "{not json"}}, "failed to serialize or parse json: "},
      {{{"codex_oauth_tokens", R"({"id_token":"i"})"}},
       "failed to serialize or parse json: missing field `access_token`"},
  };
  for (const auto& row : rows) {
    StoreFixture f;
    for (const auto& [key, value] : row.entries) f.put(key, value);
    auto loaded = f.store.load();
    ASSERT_FALSE(loaded) << row.expected;
    // Compared as a beginning only, because the JSON parser's own words follow the prefix in the
    // "{not json" row.
    EXPECT_TRUE(error_text(loaded.error()).starts_with(row.expected)) << error_text(loaded.error());
  }
}

TEST(CodexTokenStore, ReadsTheOlderSingleEntryUntilTheNextSave) {
  StoreFixture f;
  // A null member counts as absent and an unknown one, here "other", is passed over.
  f.put("codex_oauth_tokens", R"({"access_token":"legacy","expires_in":null,"other":1})");
  auto loaded = f.store.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, (CodexTokens{std::nullopt, "legacy", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(f.entries().size(), 1u);  // nothing rewritten by a load

  // Saving the loaded record moves it to the field layout: the pieces are written and the older
  // entry goes.
  ASSERT_TRUE(f.store.save(**loaded));
  EXPECT_FALSE(f.entries().contains("codex_oauth_tokens"));
  EXPECT_EQ(f.entries().at("codex_oauth_tokens_access_token_0"), "legacy");

  // Field entries win over an older entry beside them.
  f.put("codex_oauth_tokens", R"({"access_token":"older"})");
  EXPECT_EQ((*f.store.load())->access_token, "legacy");
}

TEST(CodexTokenStore, DeletingAFieldWithADamagedCountRemovesTheCountOnly) {
  StoreFixture f;
  f.put("codex_oauth_tokens_scope_chunks", "many");
  f.put("codex_oauth_tokens_scope_0", "a");
  // "many" gives no number of pieces to remove, yet the deletion succeeds and takes the count
  // away.
  ASSERT_TRUE(f.store.delete_field(CodexTokenField::scope));
  EXPECT_EQ(f.entries(), (std::map<std::string, std::string>{{"codex_oauth_tokens_scope_0", "a"}}));
}

// A store call failing anywhere in a save leaves the whole old record, or
// the older single entry it came from, never a mix of old and new.
TEST(CodexTokenStore, AFailedSaveLeavesTheOldRecord) {
  const struct {
    MemorySecretStore::Operation op;
    std::string key;
  } faults[] = {
      {MemorySecretStore::Operation::Set, "codex_oauth_tokens_refresh_token_0"},
      {MemorySecretStore::Operation::Set, "codex_oauth_tokens_access_token_1"},
      {MemorySecretStore::Operation::Set, "codex_oauth_tokens_access_token_chunks"},
      {MemorySecretStore::Operation::Set, "codex_oauth_tokens_scope_0"},
      {MemorySecretStore::Operation::Remove, "codex_oauth_tokens_token_type_chunks"},
      {MemorySecretStore::Operation::Remove, "codex_oauth_tokens"},
      {MemorySecretStore::Operation::Get, "codex_oauth_tokens_expires_in_0"},
  };
  // Chosen to reach the faults: 1500 letters need a second access token piece, and the missing
  // token type makes the save remove the old one.
  CodexTokens renewed{"id.2.x", std::string(1500, 'n'), "refresh-2", std::nullopt, 60, "openid email"};
  int failed_saves = 0;
  for (const auto& fault : faults) {
    for (bool from_older_entry : {false, true}) {
      StoreFixture f;
      if (from_older_entry)
        f.put("codex_oauth_tokens", R"({"access_token":"old","refresh_token":"r","token_type":"Bearer"})");
      else
        ASSERT_TRUE(f.store.save(full_record("old")));
      // Taken before the fault is set, so that preparing the old record cannot trip over it.
      const auto before = f.entries();
      f.secrets->fail_on(fault.op, fault.key);
      auto saved = f.store.save(renewed);
      if (saved) continue;  // this fault is not on the path of this record
      ++failed_saves;
      EXPECT_EQ(error_text(saved.error()), "secret storage failed: injected failure");
      // The whole map is compared, so a leftover new piece fails the test just as a lost old one
      // does.
      EXPECT_EQ(f.entries(), before) << fault.key << (from_older_entry ? " (older entry)" : "");
    }
  }
  // Seven faults from two starting points make 14 saves, of which two miss their fault. The exact
  // count catches a fault that is no longer reached, which the `continue` above would hide.
  EXPECT_EQ(failed_saves, 12);
}

TEST(CodexTokenStore, RenewsRefusedTokensOnceAndHandsLaterCallersTheNewOnes) {
  StoreFixture f;
  ASSERT_TRUE(f.store.save(full_record("refused")));
  // Atomic because the exchange runs on the callers' threads, and a second exchange at the same
  // time must be counted too.
  std::atomic<int> exchanges = 0;
  auto exchange = [&](const CodexTokens& stored) -> CodexResult<CodexTokens> {
    ++exchanges;
    CodexTokens next = stored;
    next.access_token = "renewed";
    return next;
  };
  constexpr int kCallers = 4;
  // Holds the callers until all four are ready, so that their renewals compete instead of running
  // one after another.
  std::barrier start(kCallers);
  // Sized beforehand so that each thread writes only its own element and needs no lock.
  std::vector<std::string> seen(kCallers);
  {
    // The inner block ends the threads' lifetime: std::jthread joins when destroyed, so the
    // counter and `seen` are read only after every caller is done.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        // All callers present the same refused record. With one exchange for four of them, three
        // must have been handed the tokens that the first stored.
        auto renewed = f.store.renew(full_record("refused"), exchange);
        seen[i] = renewed ? renewed->access_token : error_text(renewed.error());
      });
  }
  EXPECT_EQ(exchanges, 1);
  for (const auto& access : seen) EXPECT_EQ(access, "renewed");
  EXPECT_EQ((*f.store.load())->access_token, "renewed");

  // Signed out meanwhile: nothing to renew, nothing exchanged.
  ASSERT_TRUE(f.store.clear());
  auto none = f.store.renew(full_record("renewed"), exchange);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), CodexError::Kind::MissingToken);
  // Still one: the missing record is noticed before the exchange is called.
  EXPECT_EQ(exchanges, 1);
}

}  // namespace
}  // namespace velumi::ai
