#pragma once
// Getting a loaded engine through the application's engine cache: a hit is
// shared, a miss is loaded (outside every lock) and inserted. Callers that
// miss while the engine loads wait on the same load (see engine_load.h), and
// each may stop waiting when its job is stopped, even while the engine's
// model files download. A failed load leaves the cache as it was, so the
// next page or job tries again, and an engine that says it is no longer
// usable is dropped and loaded anew. The pipeline job and the mask route
// both go through here.

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "app/app.h"
#include "app/pipeline/engine/engine.h"
#include "base/error/error.h"

namespace velumi::app::pipeline {

// How a job finds an engine's registration record by id. The built-in
// registry (`find_engine`) in production; tests hand in fake engines.
using EngineLookup = std::function<Result<const EngineInfo*>(std::string_view id)>;

// The lookup over the built-in registry.
EngineLookup registry_engine_lookup();

// The cached engine `info.id`, loading it on a miss. Fails with "cancelled"
// soon after `cancel` (when given) is set while the engine loads.
Result<std::shared_ptr<const Engine>> get_or_load_engine(App::Engines& cache, const EngineInfo& info,
                                                         const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                         bool cpu_only, const std::atomic<bool>* cancel = nullptr);

}  // namespace velumi::app::pipeline
