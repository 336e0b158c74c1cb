#pragma once
// The body of a pipeline job: the requested engines put in run order, then
// every engine on every page (pages outside, engines inside), each
// non-empty result applied as one undoable batch "{engine id}: page {uuid}".
// A failed step is reported and skips the rest of its page; the cancel flag
// is read before each unit and again once its engine has run, so a unit
// stopped while it runs applies nothing. A batch goes over what the user
// changed on the page while its engine ran without undoing it
// (user_edits.h), and says so in a note through the warning sink.
//
//   PipelineJobRequest request{.steps = {"comic-text-detector"}};
//   auto inputs = pipeline_inputs_from_app(*app, project, cancel);
//   inputs.progress = ...; inputs.warnings = ...;
//   JobOutcome outcome = run_pipeline_job(inputs, request);   // on a worker thread

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/events/app_event.h"
#include "app/pipeline/engine/engine.h"
#include "app/pipeline/engine/engine_cache.h"
#include "app/pipeline/engine/pipeline_options.h"
#include "app/pipeline/job/page_work_budget.h"
#include "app/pipeline/job/pipeline_reports.h"
#include "app/project/project.h"
#include "base/error/error.h"
#include "core/scene/ids.h"

namespace velumi::app::pipeline {

// What the request asks for.
struct PipelineJobRequest {
  std::vector<std::string> steps;                 // engine ids, in any order
  std::optional<std::vector<core::PageId>> pages{};  // none: every page of the scene
  PipelineOptions options{};
  // `previous_step` for the render an edit set off: its batches are undone
  // and redone with the edit (`App::undo_step`) instead of on their own.
  store::StepJoin join = store::StepJoin::own_step;
};

// What the job works with; the job holds every shared handle for its whole
// run. `engine_cache` must outlive the run (hold the App that owns it).
struct PipelineRunInputs {
  std::shared_ptr<Project> project;
  std::shared_ptr<std::atomic<bool>> cancel;
  App::Engines* engine_cache = nullptr;
  std::shared_ptr<runtime::RuntimeManager> runtime;
  std::shared_ptr<LlmManager> llm;
  std::shared_ptr<FontBook> fonts;
  bool cpu_only = false;
  EngineLookup lookup;  // empty: the built-in registry
  // Each engine run reserves its page's share here first; null: no limit.
  PageWorkBudget* page_work = nullptr;
  ProgressSink progress;
  WarningSink warnings;
  // Called after each batch the run applied (the application's autosave
  // hears of the change); empty = nobody.
  std::function<void()> applied;
};

// The handles of `app` (cache, runtime, language model, fonts); the caller
// keeps `app` alive for the run and sets the sinks and `cpu_only`.
PipelineRunInputs pipeline_inputs_from_app(const App& app, std::shared_ptr<Project> project,
                                           std::shared_ptr<std::atomic<bool>> cancel);

// How a run ends without a count. Cancellation is its own kind, never told
// apart by the text of an error.
struct PipelineRunError {
  enum class Kind : std::uint8_t { cancelled, failed };
  Kind kind = Kind::failed;
  Error error;  // "cancelled" for a cancellation

  bool cancelled() const { return kind == Kind::cancelled; }
};

// The number of failed steps (0 when all went well), or why the run ended
// early: an unknown engine, a repeated engine, a cycle, a cancellation.
std::expected<std::uint32_t, PipelineRunError> run_pipeline(const PipelineRunInputs& inputs,
                                                            const PipelineJobRequest& request);

// The end state of a job: completed, completed_with_errors ("{n} step(s)
// failed; see warnings for details"), cancelled, or failed with the error.
struct JobOutcome {
  JobStatus status = JobStatus::completed;
  std::optional<std::string> error;
  bool operator==(const JobOutcome&) const = default;
};

JobOutcome job_outcome(const std::expected<std::uint32_t, PipelineRunError>& result);

// `run_pipeline` inside the span "run", turned into the job's end state.
JobOutcome run_pipeline_job(const PipelineRunInputs& inputs, const PipelineJobRequest& request);

}  // namespace velumi::app::pipeline
