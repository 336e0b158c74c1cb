#pragma once
// The engine interface and the registration record every engine module
// contributes. An engine is loaded on first use by its `load` function and is
// shared, unchanged, by every job that runs it.
//
// Loading is a blocking call made on a worker thread (the project runs
// blocking work on threads, not coroutines).

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/pipeline/engine/artifact_kind.h"
#include "app/pipeline/engine/pipeline_options.h"
#include "base/error/error.h"
#include "core/op/op.h"
#include "core/scene/ids.h"
#include "core/scene/scene.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::llm {
class LlmManager;
}

namespace velumi::app {
class FontBook;
namespace store {
class BlobStore;
}
}  // namespace velumi::app

namespace velumi::app::pipeline {

// What one engine run on one page gets. Every reference outlives the run:
// the job keeps the scene snapshot, the project and the shared services
// alive until `run` returns.
struct EngineCtx {
  // A copy of the project's scene taken just before this run, so it holds
  // every batch the earlier steps of the job applied. Nobody else changes it.
  const core::Scene& scene;
  // The open project's blobs: the page's images are read here and new
  // images stored here.
  store::BlobStore& blobs;
  // Null when the application runs without a runtime manager (tests).
  const std::shared_ptr<runtime::RuntimeManager>& runtime;
  // Set by the operations route; an engine with a long run may watch it.
  const std::atomic<bool>& cancel;
  const PipelineOptions& options;
  llm::LlmManager& llm;
  FontBook& fonts;
  core::PageId page;
  // Tells the job that the run did only part of its work (its operations
  // are still applied); the job reports it as a warning of this step.
  // Empty outside a job.
  std::function<void(Error)> shortfall = {};

  bool cancelled() const { return cancel.load(); }
  void report_shortfall(Error error) const {
    if (shortfall) shortfall(std::move(error));
  }
};

// A loaded engine. Engines are shared between threads and between jobs, so
// they are never changed after loading and `run` is const: two jobs may run
// the same object at once.
class Engine {
 public:
  virtual ~Engine() = default;

  // Works on `ctx.page` and says what to change as document operations,
  // possibly none; the job applies them as one history batch. A blocking
  // call, made on the job's worker thread.
  virtual Result<std::vector<core::Op>> run(const EngineCtx& ctx) const = 0;
  // False once the engine can serve no run any more (a model thread that
  // ended on a failed load): the engine cache then drops it and loads anew.
  virtual bool usable() const { return true; }
};

// `engine.run(ctx)` with the run's cancel flag watched inside the models'
// forward passes (ml/support/cancel_check.h): every job runs engines
// through here, so a Stop ends a long model step early.
Result<std::vector<core::Op>> run_engine(const Engine& engine, const EngineCtx& ctx);

// Loads an engine. `cpu_only` is the application's CPU-only setting: true
// builds every model of the engine for the CPU.
using EngineLoader = Result<std::unique_ptr<Engine>> (*)(
    const std::shared_ptr<runtime::RuntimeManager>& runtime, bool cpu_only);

// The static registration record of one engine.
struct EngineInfo {
  std::string_view id;    // kebab-case, unique; used by steps, stage settings, history labels
  std::string_view name;  // display name
  std::span<const ArtifactKind> needs;
  std::span<const ArtifactKind> produces;  // order matters: it decides the step kind
  EngineLoader load = nullptr;

  bool produces_kind(ArtifactKind kind) const {
    return std::ranges::find(produces, kind) != produces.end();
  }

  // The step of the first produced kind that has one.
  std::optional<PipelineStep> step_kind() const {
    for (ArtifactKind kind : produces)
      if (auto step = step_of_artifact(kind)) return step;
    return std::nullopt;
  }
};

// The error of a loader whose model is not part of this build yet.
Error engine_not_available(std::string_view id);

}  // namespace velumi::app::pipeline
