#include "app/pipeline/engine/engine_cache.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/pipeline/engine/engine_registry.h"

namespace velumi::app::pipeline {

EngineLookup registry_engine_lookup() {
  return [](std::string_view id) { return find_engine(id); };
}

Result<std::shared_ptr<const Engine>> get_or_load_engine(App::Engines& cache, const EngineInfo& info,
                                                         const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                         bool cpu_only, const std::atomic<bool>* cancel) {
  {
    std::shared_lock lock(cache.mutex);
    if (auto it = cache.by_id.find(info.id); it != cache.by_id.end() && it->second->usable()) return it->second;
  }
  if (info.load == nullptr) return fail("engine `{}` has no loader", info.id);

  // A load for the other CPU setting builds other networks: it is not ours to share.
  const std::string key = std::string(info.id) + (cpu_only ? "/cpu" : "");
  std::shared_ptr<EngineLoad> load;
  {
    std::unique_lock lock(cache.mutex);
    // An engine that can no longer serve is dropped; the jobs still holding
    // it keep it alive until they finish.
    if (auto it = cache.by_id.find(info.id); it != cache.by_id.end()) {
      if (it->second->usable()) return it->second;
      cache.by_id.erase(it);
    }
    if (auto it = cache.loading.find(key); it != cache.loading.end() && it->second->join()) {
      load = it->second;
    } else {
      // No lock is held while the engine loads: a load reads weights and
      // builds networks, and other jobs must keep using the cache meanwhile.
      load = EngineLoad::start(info, runtime, cpu_only);
      cache.loading.insert_or_assign(key, load);
    }
  }

  Result<std::shared_ptr<Engine>> loaded = load->wait(cancel);
  {
    std::unique_lock lock(cache.mutex);
    // The first waiter back from a finished load takes it off the list, so
    // that a failed load is tried again by the next caller.
    if (auto it = cache.loading.find(key); it != cache.loading.end() && it->second == load && load->finished())
      cache.loading.erase(it);
    if (loaded) cache.by_id.insert_or_assign(std::string(info.id), *loaded);
  }
  if (!loaded) return fail(std::move(loaded.error()));
  return std::shared_ptr<const Engine>(std::move(*loaded));
}

}  // namespace velumi::app::pipeline
