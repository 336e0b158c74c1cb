#pragma once
// The engine interface and the registration record every engine module
// contributes. An engine is loaded on first use by its `load` function and is
// shared, unchanged, by every job that runs it.
//
// Loading is a blocking call made on a worker thread (the project runs
// blocking work on threads, not coroutines).

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "app/pipeline/engine/artifact_kind.h"
#include "base/error/error.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::app::pipeline {

// A loaded engine. Engines are shared between threads and between jobs, so
// they are never changed after loading. The run operation over one page
// (with its page context) joins this interface together with the pipeline
// job, which brings the scene and project store it works on.
class Engine {
 public:
  virtual ~Engine() = default;
};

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
