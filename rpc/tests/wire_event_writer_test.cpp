// The event stream's JSON: the exact text of every event kind with the
// null-or-omit rules of its members, and the list records shared with the
// operations and downloads replies.
#include <gtest/gtest.h>

#include <string>

#include "rpc/wire/event_writer.h"

namespace velumi::rpc::wire {
namespace {

using namespace app::events;
using app::DownloadProgress;
using app::DownloadStatus;
using app::JobStatus;
using app::JobSummary;
using app::LlmTarget;
using app::PipelineStatus;
using app::PipelineStep;

// Whole texts are compared, so the order of the members and the choice between null and leaving
// out are fixed along with the values. A change to either in the writer shows up here.
TEST(WireEventWriter, EveryKindGolden) {
  // A local model has no provider. The member is still written, as "providerId":null, in each row
  // that uses this target.
  const LlmTarget local{app::LlmTargetKind::local, "qwen", std::nullopt};
  const LlmTarget provider{app::LlmTargetKind::provider, "gpt-4o", "openai"};
  struct Row {
    app::AppEvent event;
    const char* text;
  };
  // Three members are written as null when empty: a job's step, the target of llmFailed, and a
  // target's providerId. The others are left out: error, pageId, and a download's total, where a
  // total of 0 is known and so is written. repairStroke appears only when true. A status carries
  // its reason only when it failed, so the text "ignored" of the cancelled job is dropped. The
  // message of LlmFailed is not written at all: "no memory" does not appear. Numbers keep all
  // their digits up to the largest u64. Names are in camel case, as llmGenerate, except the job
  // status completed_with_errors.
  const Row rows[] = {
      {JobStarted{"job-1", "pipeline"}, R"({"event":"jobStarted","id":"job-1","kind":"pipeline"})"},
      // What a job works on comes after its kind, each member only when known.
      {JobStarted{"job-1", "pipeline", {"p-3", true}},
       R"({"event":"jobStarted","id":"job-1","kind":"pipeline","pageId":"p-3","repairStroke":true})"},
      {JobStarted{"job-1", "pipeline", {"p-3", false}},
       R"({"event":"jobStarted","id":"job-1","kind":"pipeline","pageId":"p-3"})"},
      {JobProgress{"job-1", {PipelineStatus::State::running, ""}, PipelineStep::llm_generate, 1, 3, 2, 5, 47},
       R"({"event":"jobProgress","jobId":"job-1","status":{"status":"running"},"step":"llmGenerate","currentPage":1,"totalPages":3,"currentStepIndex":2,"totalSteps":5,"overallPercent":47})"},
      {JobProgress{"j", {PipelineStatus::State::failed, "out of memory"}, std::nullopt, 0, 0, 0, 0, 100},
       R"({"event":"jobProgress","jobId":"j","status":{"status":"failed","reason":"out of memory"},"step":null,"currentPage":0,"totalPages":0,"currentStepIndex":0,"totalSteps":0,"overallPercent":100})"},
      {JobProgress{"j", {PipelineStatus::State::cancelled, "ignored"}, PipelineStep::detect, 0, 1, 0, 1, 0},
       R"({"event":"jobProgress","jobId":"j","status":{"status":"cancelled"},"step":"detect","currentPage":0,"totalPages":1,"currentStepIndex":0,"totalSteps":1,"overallPercent":0})"},
      {JobWarning{"job-1", 2, 9, "lama-manga", "line one\nline \"two\""},
       R"({"event":"jobWarning","jobId":"job-1","pageIndex":2,"totalPages":9,"stepId":"lama-manga","message":"line one\nline \"two\""})"},
      {JobFinished{"job-1", JobStatus::completed, std::nullopt}, R"({"event":"jobFinished","id":"job-1","status":"completed"})"},
      {JobFinished{"job-1", JobStatus::failed, "boom"}, R"({"event":"jobFinished","id":"job-1","status":"failed","error":"boom"})"},
      {JobFinished{"j", JobStatus::completed_with_errors, std::nullopt},
       R"({"event":"jobFinished","id":"j","status":"completed_with_errors"})"},
      {Download{DownloadProgress{"model:x", "w.safetensors", 10, std::nullopt, {DownloadStatus::State::started, ""}}},
       R"({"event":"downloadProgress","id":"model:x","filename":"w.safetensors","downloaded":10,"status":{"status":"started"}})"},
      {Download{DownloadProgress{"model:x", "w", 0, 0, {DownloadStatus::State::downloading, ""}}},
       R"({"event":"downloadProgress","id":"model:x","filename":"w","downloaded":0,"total":0,"status":{"status":"downloading"}})"},
      {Download{DownloadProgress{"m", "w", 5, 18446744073709551615u, {DownloadStatus::State::failed, "404 Not Found"}}},
       R"({"event":"downloadProgress","id":"m","filename":"w","downloaded":5,"total":18446744073709551615,"status":{"status":"failed","reason":"404 Not Found"}})"},
      {LlmLoading{local}, R"({"event":"llmLoading","target":{"kind":"local","modelId":"qwen","providerId":null}})"},
      {LlmLoaded{provider}, R"({"event":"llmLoaded","target":{"kind":"provider","modelId":"gpt-4o","providerId":"openai"}})"},
      {LlmFailed{std::nullopt, "no memory"}, R"({"event":"llmFailed","target":null})"},
      {LlmFailed{local, std::nullopt}, R"({"event":"llmFailed","target":{"kind":"local","modelId":"qwen","providerId":null}})"},
      {LlmUnloaded{}, R"({"event":"llmUnloaded"})"},
      {Snapshot{}, R"({"event":"snapshot","jobs":[],"downloads":[]})"},
      {Snapshot{{JobSummary{"s", "pipeline", JobStatus::failed, "x", {"p-3", true}}}, {}},
       R"({"event":"snapshot","jobs":[{"id":"s","kind":"pipeline","status":"failed","error":"x","pageId":"p-3","repairStroke":true}],"downloads":[]})"},
      {Snapshot{{JobSummary{"a", "ai", JobStatus::running, std::nullopt}, JobSummary{"b", "pipeline", JobStatus::cancelled, "x"}},
                {DownloadProgress{"d", "f", 1, 2, {DownloadStatus::State::completed, ""}}}},
       R"({"event":"snapshot","jobs":[{"id":"a","kind":"ai","status":"running"},{"id":"b","kind":"pipeline","status":"cancelled","error":"x"}],"downloads":[{"id":"d","filename":"f","downloaded":1,"total":2,"status":{"status":"completed"}}]})"},
  };
  for (const auto& r : rows) {
    // One call serves every kind: the writer picks the form from what the AppEvent holds, and the
    // "event" member tells the receiver which it is.
    const std::string text = app_event_to_json(r.event);
    EXPECT_EQ(text, r.text);
    // An event must stay on one line. The jobWarning row has a line break in its message, which
    // has to come out as the two characters \n and not as a break in the text.
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

// The same job and download forms are used in replies outside the event stream, so the list
// writers are tried here on their own, under a name the caller chooses.
TEST(WireEventWriter, ListsShareTheRecordForms) {
  const JobSummary job{"a", "pipeline", JobStatus::completed, std::nullopt};
  std::string out;
  json::Writer w(out);
  // The list writers add a named member to an object that is already open. The caller has to begin
  // and end that object, and may put other members beside the list.
  w.begin_object();
  // A span over the one job, without a copy; `job` must live until the call returns.
  write_job_list(w, "operations", std::span(&job, 1));
  w.end_object();
  // The record is the one a snapshot holds: with no error and nothing known of what the job works
  // on, those members are missing here too.
  EXPECT_EQ(out, R"({"operations":[{"id":"a","kind":"pipeline","status":"completed"}]})");

  // A second string and a second writer, as each writer builds one document in the string it is
  // given.
  std::string downloads;
  json::Writer dw(downloads);
  dw.begin_object();
  // With no downloads the member is still written, as an empty array, so a reader of the reply can
  // count on finding it.
  write_download_list(dw, "downloads", {});
  dw.end_object();
  EXPECT_EQ(downloads, R"({"downloads":[]})");
}

}  // namespace
}  // namespace velumi::rpc::wire
