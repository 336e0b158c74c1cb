// The component descriptions of the configuration, the configuration patch,
// the account records, jobs, downloads and events: each written as JSON and
// compared with its checked-in document, the collectors' component lists in
// their exact order, and the configuration's described defaults.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/config/app_config_schema.h"
#include "base/json/writer.h"
#include "core/scene/ids_schema.h"
#include "rpc/tests/schema_golden.h"
#include "rpc/wire/codex_schema.h"
#include "rpc/wire/config_patch_schema.h"
#include "rpc/wire/event_schema.h"

namespace velumi::json {
namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a std::string before setenv runs, because the pointer getenv
  // returns may no longer hold the old text once the variable is changed.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again instead of being left as an empty string, so
  // code run later sees the same environment as before the guard.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the uses here pass string
  // literals.
  const char* name_;
  // Empty when the variable was not set at all, which differs from a variable set to an empty
  // string.
  std::optional<std::string> old_;
};

using schema_testing::golden;
using schema_testing::names;

// The golden documents hold every component of a registration, keyed by
// name: a record, an enumeration, internally tagged unions, optional and
// nullable members, defaults and description texts.
TEST(SchemaComponents, MatchTheCheckedInDocuments) {
  // Must stand before the rows, whose initializers already build the descriptions: the data root
  // becomes a described default, so the document can match only while the root is fixed. The space
  // and the quotes in the value also put JSON escaping to the test.
  const ScopedEnv root("VELUMI_DATA_ROOT", "/data/velumi \"root\"");
  struct Row {
    const char* file;
    Components components;
  };
  const Row rows[] = {
      {"app_config.json", components_of<app::config::AppConfig>()},
      {"config_patch.json", components_of<app::config::ConfigPatch>()},
      {"codex_auth_status.json", components_of<rpc::wire::CodexAuthStatus>()},
      {"codex_device_login.json", components_of<rpc::wire::CodexDeviceLogin>()},
      {"codex_image_generation_options.json", components_of<rpc::wire::CodexImageGenerationOptions>()},
      {"app_event.json", components_of<app::AppEvent>()},
  };
  // Values are compared, not texts; to_text only serves the failure message.
  for (const Row& r : rows) {
    const Value expected = golden(r.file);
    const Value actual = r.components.to_json();
    EXPECT_EQ(actual, expected) << r.file << "\nactual:   " << to_text(actual) << "\nexpected: " << to_text(expected);
  }
}

TEST(SchemaComponents, CollectorsAppendInMemberOrderWithRepeats) {
  struct Row {
    const char* root;
    void (*collect)(ComponentList&);
    std::vector<std::string> appended;
  };
  // A collector first appends the types of its own members, then what each of those adds, in the
  // same order. For AppEvent that is 8 direct names, from "PipelineProgress" to "SnapshotEvent",
  // then 11 nested ones: two for the progress, one each for the finished job and the download,
  // three "LlmTargetKind" and four for the snapshot.
  const Row rows[] = {
      {"AppEvent",
       &Described<app::AppEvent>::schemas,
       {"PipelineProgress", "JobWarningEvent", "JobFinishedEvent", "DownloadProgress", "LlmTarget", "LlmTarget",
        "LlmTarget", "SnapshotEvent", "PipelineStatus", "PipelineStep", "JobStatus", "DownloadStatus",
        "LlmTargetKind", "LlmTargetKind", "LlmTargetKind", "JobSummary", "DownloadProgress", "JobStatus",
        "DownloadStatus"}},
      {"AppConfig", &Described<app::config::AppConfig>::schemas,
       {"DataConfig", "HttpConfig", "PipelineConfig", "ProviderConfig"}},
      {"ConfigPatch", &Described<app::config::ConfigPatch>::schemas,
       {"DataConfigPatch", "HttpConfigPatch", "PipelineConfigPatch", "ProviderPatch"}},
      {"CodexAuthStatus", &Described<rpc::wire::CodexAuthStatus>::schemas,
       {"CodexDeviceLoginStatus", "CodexAuthAttemptStatus"}},
      {"CodexDeviceLogin", &Described<rpc::wire::CodexDeviceLogin>::schemas, {}},
      {"CodexImageGenerationOptions", &Described<rpc::wire::CodexImageGenerationOptions>::schemas, {"PageId"}},
      {"JobSummary", &Described<app::JobSummary>::schemas, {"JobStatus"}},
      {"JobFinishedEvent", &Described<app::events::JobFinished>::schemas, {"JobStatus"}},
      {"DownloadProgress", &Described<app::DownloadProgress>::schemas, {"DownloadStatus"}},
      {"SnapshotEvent", &Described<app::events::Snapshot>::schemas,
       {"JobSummary", "DownloadProgress", "JobStatus", "DownloadStatus"}},
      {"PipelineProgress", &Described<app::events::JobProgress>::schemas, {"PipelineStatus", "PipelineStep"}},
      {"JobWarningEvent", &Described<app::events::JobWarning>::schemas, {}},
      {"LlmTarget", &Described<llm::LlmTarget>::schemas, {"LlmTargetKind"}},
  };
  for (const Row& r : rows) {
    // A collector appends after what the list holds and never adds its own type.
    ComponentList list{{"Earlier", Schema::string()}};
    r.collect(list);
    std::vector<std::string> expected{"Earlier"};
    expected.insert(expected.end(), r.appended.begin(), r.appended.end());
    EXPECT_EQ(names(list), expected) << r.root;
  }

  // Repeated entries hold equal schemas; the table keeps one per name.
  ComponentList list;
  // Unlike a bare collector, this also enters AppEvent itself.
  register_component<app::AppEvent>(list);
  Components table;
  table.put_all(list);
  // The 19 names AppEvent's collector appends hold 12 distinct ones; AppEvent itself makes 13.
  EXPECT_EQ(table.size(), 13u);
  // Walks the list, not the table, so each repeat is held against the one entry kept for its name.
  for (const Component& c : list) EXPECT_EQ(c.schema, *table.find(c.name)) << c.name;
}

// Lengths are in bytes, so a character outside ASCII counts more than once. A rewording of equal
// length passes here but still fails against the checked-in documents.
TEST(SchemaComponents, DescriptionTextsAreWhole) {
  const Schema event = Described<app::AppEvent>::schema();
  // Stops the test here if the count is off, since the next line indexes the list.
  ASSERT_EQ(event.items_list().size(), 10u);
  const Schema& warning = event.items_list()[2];
  ASSERT_EQ(warning.kind(), Schema::Kind::all_of);
  EXPECT_EQ(warning.description()->size(), 171u);
  // The variant's text stands on the all_of and again on its first item, while the event record
  // below has a longer text of its own.
  EXPECT_EQ(warning.items_list()[0].description(), warning.description());
  EXPECT_EQ(Described<app::events::JobWarning>::schema().description()->size(), 203u);
  EXPECT_EQ(Described<app::events::JobWarning>::schema().find_property("stepId")->description()->size(), 56u);
  EXPECT_EQ(Described<app::config::PipelineConfig>::schema().description()->size(), 144u);
  EXPECT_EQ(Described<app::config::ProviderConfig>::schema().find_property("api_key")->description()->size(), 123u);
  EXPECT_EQ(Described<app::config::ConfigPatch>::schema().description()->size(), 202u);
  EXPECT_EQ(Described<app::config::ConfigPatch>::schema().find_property("providers")->description()->size(), 124u);
  EXPECT_EQ(Described<app::config::ProviderPatch>::schema().find_property("apiKey")->description()->size(), 81u);
}

// The described defaults come from a default configuration built while the
// description is built: the data root resolved at that moment, never what
// "config.toml" says.
TEST(SchemaComponents, ConfigurationDefaultsFollowTheDataRootOnly) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("velumi-schema-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Each setting differs from the default expected below, so a description that read the file
  // would show 5 for 20, for example. The temporary stream closes at the end of the statement, so
  // the file is complete before the description is built.
  std::ofstream(dir / "config.toml") << "[http]\nconnect_timeout = 5\n[pipeline]\ndetector = \"comic-text-detector\"\n"
                                        "[[providers]]\nid = \"openai\"\n";
  const ScopedEnv root("VELUMI_DATA_ROOT", dir.string());
  const Schema config = Described<app::config::AppConfig>::schema();
  // The expected text goes through the same writer, so characters of the path that need escaping
  // come out alike on both sides.
  EXPECT_EQ(to_text(*config.find_property("data")->default_value()), to_text(Value::from_members({{"path", Value(dir.string())}})));
  // Comparing text also pins the order of the members.
  EXPECT_EQ(to_text(*config.find_property("http")->default_value()),
            R"({"connect_timeout":20,"read_timeout":300,"max_retries":3})");
  EXPECT_EQ(to_text(*config.find_property("providers")->default_value()), "[]");
  EXPECT_EQ(*config.find_property("pipeline")->default_value()->find("detector"), Value("pp-doclayout-v3"));
  EXPECT_TRUE(config.required_list().empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velumi::json
