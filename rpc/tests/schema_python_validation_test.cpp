// An independent check of the component descriptions: Python's jsonschema
// (Draft 2020-12, which OpenAPI 3.1 schemas are) validates what the wire
// writers really write against the component the record is described by,
// and the edge cases the descriptions must accept or refuse.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/config/app_config_schema.h"
#include "base/json/writer.h"
#include "rpc/tests/python_script.h"
#include "rpc/wire/codex_schema.h"
#include "rpc/wire/config_patch_schema.h"
#include "rpc/wire/event_schema.h"
#include "rpc/wire/event_writer.h"

namespace velumi::rpc::wire {
namespace {

using namespace app::events;

// One row for the script: `instance` must satisfy the schema called `component` exactly when
// `valid` is true. `instance` is raw JSON text that is spliced unquoted into a line of
// cases.jsonl, so it has to be well-formed JSON without a line break.
struct Case {
  std::string component;
  std::string instance;
  bool valid;
};

// Gives the text a wire writer produces, so that a case holds real output and not a copy typed by
// hand. `write` is called once with a json::Writer over `out`, and must write one whole JSON
// value.
std::string written(auto write) {
  std::string out;
  json::Writer w(out);
  write(w);
  return out;
}

// Reads components.json and cases.jsonl from the directory in its first argument. Each case gets a
// root schema that is a `$ref` to its component and carries all the components beside it, so
// references of the form `#/components/schemas/X` resolve inside that one document. A wrong
// verdict prints its own line and the run goes on, so one run shows every mismatch. The tally
// comes last, and the exit code is 1 if there was a mismatch. A malformed root or an unresolvable
// reference raises, which also ends in a non-zero exit.
constexpr const char* kValidate = R"PY(
import json, sys
from jsonschema import Draft202012Validator
d = sys.argv[1]
components = json.load(open(d + '/components.json', encoding='utf-8'))
bad = 0
n = 0
for line in open(d + '/cases.jsonl', encoding='utf-8'):
    case = json.loads(line)
    root = {'$ref': '#/components/schemas/' + case['component'], 'components': {'schemas': components}}
    Draft202012Validator.check_schema(root)
    ok = Draft202012Validator(root).is_valid(case['instance'])
    n += 1
    if ok != case['valid']:
        bad += 1
        print('expected', 'valid' if case['valid'] else 'invalid', case['component'], json.dumps(case['instance']))
print(n, 'cases', bad, 'wrong')
sys.exit(1 if bad else 0)
)PY";

TEST(SchemaPythonValidation, WrittenFormsAndEdgeCases) {
  // One merged set, because the script looks up every case in a single file. The cases also name
  // nested components such as PipelineStatus and ProviderConfig, which have to come in with the
  // types listed here. A case for a type that none of these reaches needs its own merge, or its
  // `$ref` finds nothing.
  json::Components components = json::components_of<app::AppEvent>();
  components.merge(json::components_of<app::config::AppConfig>());
  components.merge(json::components_of<app::config::ConfigPatch>());
  components.merge(json::components_of<CodexAuthStatus>());
  components.merge(json::components_of<CodexDeviceLogin>());
  components.merge(json::components_of<CodexImageGenerationOptions>());

  // The shared records come in pairs that differ in their optional parts: a target without and
  // with a provider, a download with a total and an error text and one with neither, a job without
  // and with a subject. Each optional field is thus written both ways.
  const app::LlmTarget local{app::LlmTargetKind::local, "m", std::nullopt};
  const app::LlmTarget provider{app::LlmTargetKind::provider, "gpt", "openai"};
  const app::DownloadProgress failed{"model:a", "a.bin", 3, 9, {app::DownloadStatus::State::failed, "disk full"}};
  const app::DownloadProgress unsized{"model:b", "b.bin", 0, std::nullopt, {app::DownloadStatus::State::started, ""}};
  const app::JobSummary job{"j", "pipeline", app::JobStatus::completed_with_errors, std::nullopt};
  const app::JobSubject stroke{.page_id = "p", .repair_stroke = true};
  const app::JobSummary stroke_job{"s", "pipeline", app::JobStatus::running, std::nullopt, stroke};

  std::vector<Case> cases;
  // Every event as the event stream writes it.
  const app::AppEvent events[] = {
      JobStarted{"j", "pipeline"},
      JobStarted{"s", "pipeline", stroke},
      JobProgress{"j", {}, app::PipelineStep::llm_generate, 1, 2, 3, 4, 100},
      JobProgress{"j", {}, std::nullopt, 0, 1, 0, 1, 100},
      JobProgress{"j", {app::PipelineStatus::State::failed, "r"}, app::PipelineStep::detect, 0, 1, 0, 1, 0},
      JobWarning{"j", 0, 1, "lama-manga", "m"},
      JobFinished{"j", app::JobStatus::completed_with_errors, "1 step(s) failed"},
      JobFinished{"j", app::JobStatus::completed, std::nullopt},
      Download{failed},
      Download{unsized},
      LlmLoading{local},
      LlmLoaded{provider},
      LlmFailed{std::nullopt, "x"},
      LlmFailed{provider, "x"},
      LlmUnloaded{},
      Snapshot{{job, job}, {failed, unsized}},
      Snapshot{{stroke_job}, {}},
      Snapshot{},
  };
  // Checked against the whole AppEvent union, not the event's own component, so the schema must
  // also accept the `event` tag the writer puts in.
  for (const auto& e : events) cases.push_back({"AppEvent", app_event_to_json(e), true});
  // The next two records also occur inside the events above. Written alone, they are held directly
  // to their own components, and a mismatch names that component instead of AppEvent.
  cases.push_back({"JobSummary", written([&](json::Writer& w) { write_job_summary(w, job); }), true});
  cases.push_back({"DownloadProgress", written([&](json::Writer& w) { write_download_progress(w, failed); }), true});
  cases.push_back({"AppConfig", json::to_text(app::config::AppConfig::defaults().to_json_value()), true});
  {
    // Two opposite providers: the first has a base URL and no key, the second a key and no base
    // URL. The defaults alone would not show these forms.
    app::config::AppConfig config = app::config::AppConfig::defaults();
    config.providers.push_back({"openai", "https://example.invalid/v1", std::nullopt});
    config.providers.push_back({"local", std::nullopt, runtime::SecretText(std::string_view("sk-test"))});
    cases.push_back({"AppConfig", json::to_text(config.to_json_value()), true});
  }
  // The fullest status, signed in with a failed login nested in it. The case after it is
  // value-initialized and shows the emptiest.
  cases.push_back({"CodexAuthStatus", written([](json::Writer& w) {
                     serialize_codex_auth_status(
                         w, {true, "acc", CodexDeviceLoginStatus{"l", CodexAuthAttemptStatus::failed, std::nullopt, "e"}});
                   }),
                   true});
  cases.push_back({"CodexAuthStatus", written([](json::Writer& w) { serialize_codex_auth_status(w, {}); }), true});
  cases.push_back({"CodexDeviceLogin",
                   written([](json::Writer& w) { serialize_codex_device_login(w, {"l", "https://a/b", "AB-12", 5, 900}); }),
                   true});

  // Edge cases, hand-written.
  const Case edges[] = {
      // Events.
      {"AppEvent", R"({"event":"jobProgress","jobId":"j","status":{"status":"running"},"currentPage":0,)"
                   R"("totalPages":1,"currentStepIndex":0,"totalSteps":1,"overallPercent":0})", true},
      {"AppEvent", R"({"event":"jobProgress","jobId":"j","status":{"status":"running"},"step":null,)"
                   R"("currentPage":0,"totalPages":1,"currentStepIndex":0,"totalSteps":1,"overallPercent":0})", true},
      {"AppEvent", R"({"event":"jobProgress","status":{"status":"running"},"currentPage":0,"totalPages":1,)"
                   R"("currentStepIndex":0,"totalSteps":1,"overallPercent":0})", false},
      {"AppEvent", R"({"event":"jobProgress","currentPage":0,"totalPages":1,"jobId":"j",)"
                   R"("currentStepIndex":0,"totalSteps":1,"overallPercent":0})", false},
      {"PipelineStatus", R"({"status":"failed"})", false},
      {"PipelineStatus", R"({"status":"completed_with_errors"})", false},
      {"PipelineStatus", R"({"status":"failed","reason":"r"})", true},
      {"PipelineProgress", R"({"jobId":"j","status":{"status":"running"},"currentPage":-1,"totalPages":1,)"
                           R"("currentStepIndex":0,"totalSteps":1,"overallPercent":0})", false},
      {"AppEvent", R"({"event":"jobFinished","id":"j","status":"failed","error":null})", true},
      {"AppEvent", R"({"event":"jobFinished","id":"j","status":"failed"})", true},
      {"AppEvent", R"({"event":"llmFailed","target":null})", true},
      {"AppEvent", R"({"event":"llmFailed"})", true},
      {"AppEvent", R"({"event":"llmLoading"})", false},
      {"AppEvent", R"({"event":"llmLoaded"})", false},
      {"AppEvent", R"({"event":"llmUnloaded"})", true},
      {"AppEvent", R"({"event":"nothing"})", false},
      {"AppEvent", R"({"id":"j","kind":"pipeline"})", false},
      // Jobs and downloads.
      {"JobSummary", R"({"id":"j","status":"completed_with_errors"})", false},
      {"JobSummary", R"({"id":"j","kind":"k","status":"running","error":null})", true},
      {"DownloadStatus", R"({"status":"failed"})", false},
      {"DownloadStatus", R"({"status":"downloading","extra":1})", true},
      {"DownloadProgress", R"({"id":"i","filename":"f","downloaded":1,"total":null,"status":{"status":"completed"}})", true},
      {"DownloadProgress", R"({"id":"i","filename":"f","downloaded":-1,"status":{"status":"completed"}})", false},
      {"DownloadProgress", R"({"id":"i","filename":"f","downloaded":1,"status":"completed"})", false},
      // Configuration and its patch.
      {"AppConfig", R"({})", true},
      {"ProviderConfig", R"({"base_url":null})", false},
      {"ProviderConfig", R"({"id":"p","base_url":null,"api_key":null})", true},
      {"DataConfig", R"({})", false},
      {"ConfigPatch", R"({})", true},
      {"ConfigPatch", R"({"data":null,"http":null,"pipeline":null,"providers":null})", true},
      {"ConfigPatch", R"({"http":{"connectTimeout":null,"maxRetries":2},"providers":[{"id":"p","apiKey":"[REDACTED]"}]})", true},
      {"ConfigPatch", R"({"providers":[{"baseUrl":"x"}]})", false},
      {"ConfigPatch", R"({"http":{"readTimeout":-5}})", false},
      // Account and image generation.
      {"CodexAuthStatus", R"({"signedIn":false})", true},
      {"CodexDeviceLoginStatus", R"({"loginId":"l","status":"succeeded","accountId":"a","error":null})", true},
      {"CodexDeviceLoginStatus", R"({"loginId":"l","status":"done"})", false},
      {"CodexDeviceLogin", R"({"loginId":"l","verificationUrl":"u","userCode":"c","intervalSeconds":null,)"
                           R"("timeoutSeconds":900})", false},
      {"CodexImageGenerationOptions", R"({"pageId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","prompt":"p"})", true},
      {"CodexImageGenerationOptions", R"({"pageId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","prompt":"p",)"
                                      R"("model":null,"instructions":null,"quality":null,"size":null})", true},
      {"CodexImageGenerationOptions", R"({"prompt":"p"})", false},
  };
  // Must come before the file is written and the size is compared: 25 written forms and these 40
  // make 65 cases.
  cases.insert(cases.end(), std::begin(edges), std::end(edges));

  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("velumi-schema-py-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script opens it.
  std::ofstream(dir / "components.json", std::ios::binary) << json::to_text(components.to_json());
  {
    // The enclosing block closes the stream before the script runs; otherwise the last lines could
    // still sit in its buffer.
    std::ofstream out(dir / "cases.jsonl", std::ios::binary);
    for (const Case& c : cases) {
      // Builds lines such as {"component":"ConfigPatch","valid":true,"instance":{}}. Only the name
      // is quoted here, as the instance is JSON already.
      out << R"({"component":)";
      std::string name;
      json::append_quoted(name, c.component);
      out << name << R"(,"valid":)" << (c.valid ? "true" : "false") << R"(,"instance":)" << c.instance << "}\n";
    }
  }
  // Starts as a failure, so a status that is never set cannot pass for success.
  int status = -1;
  const std::string output = testing::run_python_script(kValidate, dir, status, "validate.py");
  // Removed before the checks, which need only the captured output, so a failed check leaves no
  // directory behind.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << output;
  // The exit code alone would also be 0 if the script had read no cases. The exact text, "65 cases
  // 0 wrong" and a line end, proves that each one was judged and nothing else was printed.
  EXPECT_EQ(output, std::to_string(cases.size()) + " cases 0 wrong\n");
}

}  // namespace
}  // namespace velumi::rpc::wire
