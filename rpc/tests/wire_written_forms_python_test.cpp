// An independent reader of everything the API writes outside the scene:
// Python's json module loads each event, reply record and login request,
// and their member names follow the casing rules (camelCase members,
// snake_case job and catalogue statuses, snake_case login records).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ai/codex_login_records.h"
#include "rpc/tests/python_script.h"
#include "rpc/wire/event_writer.h"
#include "rpc/wire/reply_records.h"

namespace velumi::rpc::wire {
namespace {

using namespace app::events;

// Writes events, reply records and login requests to two files, one JSON document per line, and
// has a Python script load them and check member names at every depth. The file decides the rule:
// `camel.jsonl` or `snake.jsonl`. The script prints how many lines it read, so a lost or split
// line is noticed as well as a bad name.
TEST(WireWrittenForms, PythonLoadsEveryFormWithItsCasing) {
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("velumi-wire-rpc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The names and messages here hold a newline, quotes, a tab, a control character and Japanese
  // text. Left unescaped, the newline would split a record over two lines and Python would fail to
  // load it.
  const app::LlmTarget target{app::LlmTargetKind::provider, "m\n\"x\"", "openai-compatible"};
  const app::DownloadProgress download{"model:a", "吹き出し.bin", 3, 9, {app::DownloadStatus::State::failed, "a\tb"}};
  const app::JobSummary job{"j", "ai", app::JobStatus::completed_with_errors, "e\u0001"};
  {
    // Both streams live only in this block: its end flushes and closes them, which must happen
    // before the script opens the files.
    std::ofstream camel(dir / "camel.jsonl", std::ios::binary), snake(dir / "snake.jsonl", std::ios::binary);
    const app::AppEvent events[] = {
        JobStarted{"j", "pipeline"},
        JobProgress{"j", {app::PipelineStatus::State::failed, "r"}, app::PipelineStep::llm_generate, 1, 2, 3, 4, 100},
        JobWarning{"j", 0, 1, "ctd", "m"},
        JobFinished{"j", app::JobStatus::completed_with_errors, "x"},
        Download{download},
        LlmLoading{target},
        LlmLoaded{target},
        LlmFailed{std::nullopt, "x"},
        LlmUnloaded{},
        Snapshot{{job, job}, {download}},
    };
    for (const auto& e : events) camel << app_event_to_json(e) << '\n';
    auto line = [&](auto write) {
      std::string out;
      json::Writer w(out);
      write(w);
      camel << out << '\n';
    };
    line([](json::Writer& w) {
      // All optionals are filled, because an omitted member would never have its name checked.
      serialize_codex_auth_status(w, {true, "a", CodexDeviceLoginStatus{"l", CodexAuthAttemptStatus::pending, "a", "e"}});
    });
    line([](json::Writer& w) { serialize_codex_device_login(w, {"l", "u", "c", 1, 2}); });
    line([](json::Writer& w) {
      const FontFaceInfo faces[] = {{"F", "P", core::FontSource::google, "c", true}};
      serialize_font_faces(w, faces);
    });
    line([&](json::Writer& w) {
      LlmCatalog catalog;
      catalog.local_models.push_back({target, "n", {"en-US"}});
      catalog.providers.push_back({"p", "P", true, true, false, std::nullopt, LlmProviderCatalogStatus::missing_configuration,
                                   std::nullopt, {}});
      serialize_llm_catalog(w, catalog);
    });
    line([&](json::Writer& w) { serialize_llm_state(w, {LlmStateStatus::ready, target, std::nullopt}); });
    // Even an empty catalogue writes its group names, so the default is enough here.
    line([](json::Writer& w) { serialize_engine_catalog(w, {}); });
    line([](json::Writer& w) { serialize_meta_info(w, {"1", "auto"}); });
    snake << ai::to_json(ai::UserCodeRequest{"c"}) << '\n'
          << ai::to_json(ai::TokenPollRequest{"d", "u"}) << '\n'
          << ai::to_json(ai::TokenRefreshRequest{"c", "r"}) << '\n';
  }
  // `walk` checks names, not values. The values tested are the status of `jobFinished` and, for
  // any event, that `event` is the first member. A failed assert ends Python with a nonzero
  // status.
  const std::string script = R"PY(
import json, re, sys
d = sys.argv[1]
camel = re.compile(r'^[a-z][a-zA-Z0-9]*$')
snake = re.compile(r'^[a-z][a-z0-9_]*$')
snake_values = {'completed_with_errors', 'missing_configuration', 'discovery_failed'}
def walk(v, rule):
    if isinstance(v, dict):
        for k, x in v.items():
            assert rule.match(k), k
            walk(x, rule)
    elif isinstance(v, list):
        for x in v: walk(x, rule)
n = 0
for line in open(d + '/camel.jsonl', encoding='utf-8'):
    v = json.loads(line)
    walk(v, camel)
    if isinstance(v, dict) and 'event' in v:
        assert list(v)[0] == 'event'
        if v['event'] == 'jobFinished': assert v['status'] in snake_values
    n += 1
for line in open(d + '/snake.jsonl', encoding='utf-8'):
    walk(json.loads(line), snake); n += 1
print(n)
)PY";
  // Starts as a failure, so a zero below can only come from the run itself.
  int status = -1;
  const std::string output = testing::run_python_script(script, dir, status);
  // The output is already in memory, so the directory can go before the checks, whether they pass
  // or not.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << output;
  // Ten events, seven reply records and three login requests make 20; change this number when
  // adding a line.
  EXPECT_EQ(output, "20\n");
}

}  // namespace
}  // namespace velumi::rpc::wire
