// Loading, validating and saving "config.toml" against an in-memory
// credential store.

#include <sys/stat.h>

#include "app/config/app_config.h"
#include "app/config/pipeline_stages.h"
#include "app/tests/config_test_support.h"
#include "base/json/writer.h"
#include "runtime/secrets/memory_secret_store.h"

namespace velumi::app::config {
namespace {

using ::velumi::app::pipeline::ArtifactKind;
using testing::ConfigFileTest;
using testing::read_text;

// Follows a configuration from disk to memory and back: AppConfig::load reads the file, replaces
// engine ids it cannot use, lays the provider keys from the store over the file's entries, and
// saves when a repair or a moved key calls for it. A repair or a key shows in several places, so
// the tests compare the returned object with the file's text, the store's entries and the log.
// inode_of() helps to notice a rewrite: a different number means that another file has taken the
// path's place, and 0 means that stat failed.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(ConfigFileTest, FirstLoadWritesTheDefaultsAndTheSecondWritesNothing) {
  runtime::MemorySecretStore store;
  auto first = AppConfig::load(store);
  ASSERT_TRUE(first) << first.error().to_string();
  AppConfig expected = AppConfig::defaults();
  // The defaults already point into the test's own folder, so the load below creates its file
  // there.
  EXPECT_EQ(expected.data.path, root_);
  EXPECT_EQ(*first, expected);
  ASSERT_TRUE(std::filesystem::is_regular_file(config_path())) << "the missing data root is created";
  // Compared after parsing, so the test does not depend on the layout of the written text.
  EXPECT_EQ(*AppConfig::parse_toml(read_text(config_path())), expected);
  EXPECT_NE(testing::python_reading(config_path()).find("\"read_timeout\": 300"), std::string::npos)
      << "an independent reader reads the written file";

  // Taken between the two loads, so that the first load's own write does not count.
  ino_t written = inode_of(config_path());
  auto second = AppConfig::load(store);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, expected);
  EXPECT_EQ(inode_of(config_path()), written) << "an unchanged configuration is not rewritten";
  // Saving leaves nothing but the file behind.
  ASSERT_TRUE(second->save());
  for (const auto& entry : std::filesystem::directory_iterator(root_))
    EXPECT_EQ(entry.path().filename(), "config.toml");
}

// validate_engine_field rewrites the id in place and returns whether it changed it. A usable id
// stays, one with outer whitespace is trimmed, and one that is empty, unknown or of the wrong kind
// gives way to the default with a warning.
TEST(ValidateEngineField, KeepsTrimsOrResets) {
  struct Row {
    const char* field;
    const char* id;
    ArtifactKind kind;
    const char* default_id;
    const char* expected;
    // The expected return value: true after trimming as well as after a reset.
    bool changed;
    // True for a reset alone. Trimming is silent: " anime-text " gives changed but not warned.
    bool warned;
  };
  // Ids are matched by exact case, so "LLM" is reset to "llm". Trimming also covers whitespace
  // outside ASCII; that row's literal is split in two because the hex escape would otherwise take
  // the "a" of "anime-text" as one more digit.
  const Row rows[] = {
      {"detector", "anime-text", ArtifactKind::TextBoxes, "pp-doclayout-v3", "anime-text", false, false},
      {"detector", " anime-text ", ArtifactKind::TextBoxes, "pp-doclayout-v3", "anime-text", true, false},
      {"detector", "\xe3\x80\x80" "anime-text\t\n", ArtifactKind::TextBoxes, "pp-doclayout-v3", "anime-text", true, false},
      {"detector", "manga-ocr", ArtifactKind::TextBoxes, "pp-doclayout-v3", "pp-doclayout-v3", true, true},
      {"ocr", "", ArtifactKind::OcrText, "paddle-ocr-vl-1.6", "paddle-ocr-vl-1.6", true, true},
      {"ocr", "   ", ArtifactKind::OcrText, "paddle-ocr-vl-1.6", "paddle-ocr-vl-1.6", true, true},
      {"translator", "LLM", ArtifactKind::Translations, "llm", "llm", true, true},
      {"inpainter", "no-such-engine", ArtifactKind::Inpainted, "lama-manga", "lama-manga", true, true},
      {"segmenter", "comic-text-detector", ArtifactKind::SegmentMask, "comic-text-detector-seg", "comic-text-detector",
       false, false},
      {"renderer", "velumi-renderer", ArtifactKind::FinalRender, "velumi-renderer", "velumi-renderer", false, false},
      // Checked by the kind it must produce: the renderer is no detector.
      {"detector", "velumi-renderer", ArtifactKind::TextBoxes, "pp-doclayout-v3", "pp-doclayout-v3", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // A new sink for each row, so the record count below belongs to this row alone.
    auto logs = std::make_shared<log::CaptureSink>();
    log::SinkGuard guard(logs);
    // A copy, because the call overwrites it while row.id is still needed for the check of the
    // logged value.
    std::string id = row.id;
    EXPECT_EQ(validate_engine_field(row.field, id, row.default_id, row.kind), row.changed);
    EXPECT_EQ(id, row.expected);
    auto records = logs->records();
    ASSERT_EQ(records.size(), row.warned ? 1u : 0u);
    // Without a warning there is no record to index.
    if (!row.warned) continue;
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "velumi_app::config");
    EXPECT_EQ(records[0].message, "invalid pipeline engine in config; resetting to default");
    ASSERT_EQ(records[0].fields.size(), 3u);
    EXPECT_EQ(records[0].fields[0].key, "field");
    EXPECT_EQ(records[0].fields[0].value, row.field);
    EXPECT_EQ(records[0].fields[1].key, "configured_engine");
    EXPECT_EQ(records[0].fields[1].value, row.id) << "the id as stored, untrimmed";
    EXPECT_EQ(records[0].fields[2].key, "default_engine");
    EXPECT_EQ(records[0].fields[2].value, row.default_id);
  }
}

TEST_F(ConfigFileTest, LoadRepairsEveryStageAndSavesOnce) {
  // One id that needs trimming and three that must be reset, so a single load has both kinds of
  // repair to do.
  write_config(
      "[pipeline]\ndetector = \" anime-text \"\nfont_detector = \"manga-ocr\"\nocr = \"\"\ntranslator = \"LLM\"\n");
  claim_config();
  runtime::MemorySecretStore store;
  auto config = AppConfig::load(store);
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->pipeline.detector, "anime-text");
  EXPECT_EQ(config->pipeline.font_detector, "glintpost-font-detection");
  EXPECT_EQ(config->pipeline.ocr, "paddle-ocr-vl-1.6");
  EXPECT_EQ(config->pipeline.translator, "llm");
  std::size_t warnings = 0;
  for (const auto& record : logs_->records()) warnings += record.level == log::Level::warn;
  // Three resets: font_detector, ocr and translator. The detector was merely trimmed, which logs
  // nothing.
  EXPECT_EQ(warnings, 3u) << logs_->all_text();
  // Compares the whole stage section, including the stages that the file did not name at first.
  EXPECT_EQ(AppConfig::parse_toml(read_text(config_path()))->pipeline, config->pipeline) << "the file holds the repair";
}

TEST_F(ConfigFileTest, OverlaysStoredKeysAndNeverUsesThePlaceholder) {
  // One provider per case: "a" has a key with outer spaces, "b" has no placeholder in the file,
  // "c" has a blank store entry, "d" cannot be read from the store, and " e" has a space in its
  // id.
  write_config(
      "[[providers]]\nid = \"a\"\napi_key = \"[REDACTED]\"\n"
      "[[providers]]\nid = \"b\"\n"
      "[[providers]]\nid = \"c\"\napi_key = \"[REDACTED]\"\n"
      "[[providers]]\nid = \"d\"\napi_key = \"[REDACTED]\"\n"
      "[[providers]]\nid = \" e\"\n");
  runtime::MemorySecretStore store;
  ASSERT_TRUE(store.set("llm_provider_api_key_a", " sk-test-7f3a9c "));
  ASSERT_TRUE(store.set("llm_provider_api_key_b", "sk-live-b4d1e2"));
  ASSERT_TRUE(store.set("llm_provider_api_key_c", " \t "));
  // The entry's name is the prefix plus the id as written, so the space of " e" ends up inside the
  // name.
  ASSERT_TRUE(store.set("llm_provider_api_key_ e", "sk-live-b4d1e2"));
  // Fails for this one name, so the test also shows that the provider after it still gets its key.
  store.fail_on(runtime::MemorySecretStore::Operation::Get, "llm_provider_api_key_d");
  std::string before = read_text(config_path());

  auto config = AppConfig::load(store);
  ASSERT_TRUE(config) << "a store that cannot answer does not stop the load";
  ASSERT_EQ(config->providers.size(), 5u);
  EXPECT_EQ(config->providers[0].usable_api_key(), " sk-test-7f3a9c ") << "kept exactly as stored";
  EXPECT_EQ(config->providers[1].usable_api_key(), "sk-live-b4d1e2");
  // The api_key field itself still holds the placeholder here, while usable_api_key() returns
  // nothing for it. Code that needs a real key has to ask the latter.
  EXPECT_TRUE(*config->providers[2].api_key == redacted_key) << "a blank entry leaves the placeholder";
  EXPECT_TRUE(*config->providers[3].api_key == redacted_key);
  EXPECT_EQ(config->providers[4].usable_api_key(), "sk-live-b4d1e2") << "the id is used untrimmed";
  for (int i : {2, 3}) EXPECT_FALSE(config->providers[i].usable_api_key()) << "the placeholder is never a key";
  EXPECT_EQ(read_text(config_path()), before) << "keys read from the store are not saved back";
}

// Without a system keyring the keys live in the process's memory: a run
// sees the key it saved, the next run finds the store empty and must not
// show the key as stored. A store that keeps its entries across restarts
// and answers "none" (a locked keyring looks the same) keeps the
// placeholder, so that no save deletes its entry.
TEST_F(ConfigFileTest, AKeyKeptInMemoryIsNotShownAsStoredAfterARestart) {
  write_config("[[providers]]\nid = \"openai\"\n[[providers]]\nid = \"deepl\"\n");
  claim_config();
  // Every call builds a new, empty store, so a second call stands for a restarted process that has
  // lost its keys.
  auto memory_only = [] {
    return std::make_shared<runtime::SessionSecretStore>(std::make_shared<runtime::MemorySecretStore>(),
                                                         [] { return false; });
  };
  auto first_run = memory_only();
  auto config = AppConfig::load(*first_run);
  ASSERT_TRUE(config) << config.error().to_string();
  config->providers[0].api_key = runtime::SecretText(std::string_view("sk-test-7f3a9c"));
  // The key goes into the store before the file is saved; the file then gets the placeholder in
  // its place.
  ASSERT_TRUE(config->sync_provider_secrets(*first_run));
  ASSERT_TRUE(config->save());
  ASSERT_NE(read_text(config_path()).find("api_key = \"[REDACTED]\""), std::string::npos);

  auto same_run = AppConfig::load(*first_run);
  ASSERT_TRUE(same_run);
  EXPECT_EQ(same_run->providers[0].usable_api_key(), "sk-test-7f3a9c") << "the store still holds it";

  // The same file with a new store. The first provider loses its placeholder, and the second,
  // which never had a key, stays without one.
  auto restarted = AppConfig::load(*memory_only());
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  EXPECT_FALSE(restarted->providers[0].api_key) << "the placeholder of a forgotten key is dropped";
  EXPECT_FALSE(restarted->providers[1].api_key);
  // The field must be left out of the JSON altogether, for both providers, and not be written as
  // null or as an empty text.
  EXPECT_EQ(json::to_text(restarted->to_json_value()).find("api_key"), std::string::npos)
      << json::to_text(restarted->to_json_value());

  // As empty as the restarted store, so the kind of store alone decides the outcome. The
  // placeholder is expected from the same file, which means that the load before must have left it
  // there.
  runtime::MemorySecretStore keyring;  // keeps its entries; this one is empty
  auto with_keyring = AppConfig::load(keyring);
  ASSERT_TRUE(with_keyring);
  EXPECT_TRUE(with_keyring->providers[0].api_key && *with_keyring->providers[0].api_key == redacted_key);
}

TEST_F(ConfigFileTest, MovesAHandTypedKeyIntoTheStoreBeforeRewriting) {
  // The unusable ocr id gives the load a second reason to rewrite the file, besides the typed key.
  write_config("[pipeline]\nocr = \"LLM\"\n[[providers]]\nid = \"openai\"\napi_key = \"sk-typed-c0ffee\"\n");
  claim_config();  // from the load on, the file must not hold the key
  runtime::MemorySecretStore store;
  auto config = AppConfig::load(store);
  ASSERT_TRUE(config) << config.error().to_string();
  // The key must have reached the store, under the prefix plus the provider's id, by the time the
  // load returns.
  EXPECT_EQ(store.entries().at("llm_provider_api_key_openai"), "sk-typed-c0ffee");
  EXPECT_EQ(config->providers[0].usable_api_key(), "sk-typed-c0ffee");
  std::string text = read_text(config_path());
  EXPECT_NE(text.find("api_key = \"[REDACTED]\""), std::string::npos) << text;
  EXPECT_NE(testing::python_reading(config_path()).find("\"api_key\": \"[REDACTED]\""), std::string::npos);
  // The next start finds the key where it belongs.
  auto again = AppConfig::load(store);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->providers[0].usable_api_key(), "sk-typed-c0ffee");
}

TEST_F(ConfigFileTest, KeepsAHandTypedKeyInTheFileWhenTheStoreRefusesIt) {
  const std::string text = "[pipeline]\nocr = \"LLM\"\n[[providers]]\nid = \"openai\"\napi_key = \"sk-typed-c0ffee\"\n";
  write_config(text);
  runtime::MemorySecretStore store;
  // Without a name, unlike the call for provider "d" above, the failure applies to whichever entry
  // is asked for. The key can then be neither stored nor read back.
  store.fail_on(runtime::MemorySecretStore::Operation::Set);
  store.fail_on(runtime::MemorySecretStore::Operation::Get);
  auto config = AppConfig::load(store);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->providers[0].usable_api_key(), "sk-typed-c0ffee");
  // The repair is made in memory even though the file keeps the bad id, so a later load of this
  // file has to repeat it.
  EXPECT_EQ(config->pipeline.ocr, "paddle-ocr-vl-1.6");
  EXPECT_EQ(read_text(config_path()), text) << "no rewrite may lose the only copy of the key";
  EXPECT_TRUE(logs_->contains(log::Level::warn,
                              "failed to move a provider key from config.toml into the credential store"));
}

// No credential store at all (no D-Bus session): the configuration loads,
// with one warning however many providers there are.
TEST_F(ConfigFileTest, LoadsWithoutACredentialStoreAndWarnsOnce) {
  write_config("[[providers]]\nid = \"openai\"\napi_key = \"[REDACTED]\"\n[[providers]]\nid = \"deepl\"\n"
               "[[providers]]\nid = \"openai-compatible\"\nbase_url = \"http://127.0.0.1:8080/v1\"\n");
  runtime::MemorySecretStore store;
  // All three providers meet the same failure, which would give three warnings if each one were
  // reported by itself.
  store.fail_on(runtime::MemorySecretStore::Operation::Get);
  auto config = AppConfig::load(store);
  ASSERT_TRUE(config) << config.error().to_string();
  ASSERT_EQ(config->providers.size(), 3u);
  EXPECT_EQ(config->providers[2].base_url, "http://127.0.0.1:8080/v1");
  // Counts the records with this one text, so other warnings would not disturb the result.
  std::size_t warnings = 0;
  for (const auto& record : logs_->records())
    warnings += record.level == log::Level::warn &&
                record.message == "the credential store is not available; provider keys are not loaded";
  EXPECT_EQ(warnings, 1u);
}

TEST_F(ConfigFileTest, ReportsFailuresWithTheirContext) {
  runtime::MemorySecretStore store;
  write_config("[http]\nread_timeout = -1\n");
  auto parse = AppConfig::load(store);
  ASSERT_FALSE(parse);
  // The outer message names the file, while the parser's own text with the position is the root
  // cause.
  EXPECT_EQ(parse.error().message(), fmt::format("failed to parse `{}`", config_path().string()));
  EXPECT_TRUE(parse.error().root_cause().starts_with("TOML parse error at line 2, column 16\n"));

  // The byte 0xff cannot occur in UTF-8, so this fails while the file is read, before any TOML is
  // parsed; hence "failed to read" and not "failed to parse".
  write_config("[data]\npath = \"\xff\"\n");
  auto utf8 = AppConfig::load(store);
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error().to_string(),
            fmt::format("failed to read `{}`: stream did not contain valid UTF-8", config_path().string()));

  // A data root that is a file cannot hold "config.toml".
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(base_);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // save() runs.
  std::ofstream(root_) << "not a folder";
  // Fails at the step that creates the folder, so the error names the data root and not
  // "config.toml".
  auto save = AppConfig::defaults().save();
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message(), fmt::format("failed to create config dir `{}`", root_.string()));
  auto load = AppConfig::load(store);
  EXPECT_FALSE(load) << "the defaults cannot be saved, so the load fails";
}

}  // namespace
}  // namespace velumi::app::config
