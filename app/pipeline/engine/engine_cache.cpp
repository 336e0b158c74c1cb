#include "app/pipeline/engine/engine_cache.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/pipeline/engine/engine_registry.h"
#include "base/log/log.h"

namespace velumi::app::pipeline {

EngineLookup registry_engine_lookup() {
  return [](std::string_view id) { return find_engine(id); };
}

Result<std::shared_ptr<const Engine>> get_or_load_engine(App::Engines& cache, const EngineInfo& info,
                                                         const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                         bool cpu_only) {
  {
    std::shared_lock lock(cache.mutex);
    if (auto it = cache.by_id.find(info.id); it != cache.by_id.end() && it->second->usable()) return it->second;
  }
  {
    // An engine that can no longer serve is dropped; the jobs still holding
    // it keep it alive until they finish.
    std::unique_lock lock(cache.mutex);
    if (auto it = cache.by_id.find(info.id); it != cache.by_id.end() && !it->second->usable()) cache.by_id.erase(it);
  }
  if (info.load == nullptr) return fail("engine `{}` has no loader", info.id);

  // No lock is held while the engine loads: a load reads weights and builds
  // networks, and other jobs must keep using the cache meanwhile.
  log::info("velumi_app::pipeline::engine", "engine_load", {{"engine", info.id}});
  Result<std::unique_ptr<Engine>> loaded = info.load(runtime, cpu_only);
  if (!loaded) return fail(std::move(loaded.error()));
  if (*loaded == nullptr) return fail("engine `{}` loaded as nothing", info.id);

  std::shared_ptr<Engine> engine = std::move(*loaded);
  {
    std::unique_lock lock(cache.mutex);
    cache.by_id.insert_or_assign(std::string(info.id), engine);
  }
  return engine;
}

}  // namespace velumi::app::pipeline
