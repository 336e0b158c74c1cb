#include "llm/manager/llm_manager.h"

#include <exception>
#include <utility>

#include "base/log/log.h"

namespace velumi::llm {

namespace {
constexpr std::string_view kTarget = "velumi_llm::manager";
}  // namespace

struct LlmManager::Shared {
  // Taken around every acquisition of `lock`: a writer waits for the lock
  // while holding it, so readers that come later queue behind the writer.
  mutable std::mutex turnstile;
  mutable std::shared_mutex lock;
  LlmSlot slot;
  // Advanced by every replacement of `slot`, under the write lock.
  std::uint64_t generation = 0;
  sync::Broadcast<LlmState> states{kLlmStateChannelCapacity};

  std::unique_lock<std::shared_mutex> write() const {
    std::lock_guard queue(turnstile);
    return std::unique_lock(lock);
  }
  std::shared_lock<std::shared_mutex> read() const {
    std::lock_guard queue(turnstile);
    return std::shared_lock(lock);
  }
};

namespace {

// The load task: runs the loader, then stores and announces its outcome
// unless the slot was replaced since this load began.
void run_load_task(const std::shared_ptr<LlmManager::Shared>& shared, const LlmManager::LocalModelLoader& loader,
                   LocalModel model, LlmTarget target, std::uint64_t generation) {
  log::info(kTarget, "loading local language model", {{"model", std::string(model.id())}});
  Result<std::unique_ptr<Translator>> loaded = [&]() -> Result<std::unique_ptr<Translator>> {
    if (!loader) return fail("local models are not available");
    try {
      return loader(model);
    } catch (const std::exception& e) {
      return fail(Error("failed to join llama.cpp model loading task").caused_by(e.what()));
    } catch (...) {
      return fail("failed to join llama.cpp model loading task");
    }
  }();
  LlmSlot outcome;
  if (loaded && *loaded) {
    outcome = slot::LocalReady{model, std::move(*loaded)};
  } else {
    std::string error = loaded ? "failed to join llama.cpp model loading task" : loaded.error().to_string();
    log::warn(kTarget, "failed to load local language model", {{"model", std::string(model.id())}, {"error", error}});
    outcome = slot::Failed{std::move(error), target};
  }
  {
    auto lock = shared->write();
    if (shared->generation == generation) {
      std::swap(shared->slot, outcome);
      shared->states.send(llm_state_from_slot(shared->slot));
      if (loaded) log::info(kTarget, "local language model ready", {{"model", std::string(model.id())}});
      // `outcome` now holds the "loading" it replaced.
    } else {
      log::info(kTarget, "local language model load superseded; its outcome is dropped",
                {{"model", std::string(model.id())}});
    }
  }
  // A superseded model is released here, outside the lock.
}

}  // namespace

LlmManager::LlmManager(LocalModelLoader loader, std::shared_ptr<sync::WorkerPool> pool)
    : shared_(std::make_shared<Shared>()), loader_(std::move(loader)), pool_(std::move(pool)) {}

LlmManager::~LlmManager() { shared_->states.close(); }

LlmState LlmManager::state() const {
  auto lock = shared_->read();
  return llm_state_from_slot(shared_->slot);
}

sync::Subscriber<LlmState> LlmManager::subscribe() const { return shared_->states.subscribe(); }

void LlmManager::announce() const {
  LlmState state = this->state();
  // Nobody listening: the state is dropped.
  shared_->states.send(std::move(state));
}

LlmSlot LlmManager::replace(LlmSlot value, std::uint64_t* generation) {
  auto lock = shared_->write();
  std::swap(shared_->slot, value);
  ++shared_->generation;
  if (generation) *generation = shared_->generation;
  return value;
}

sync::WorkerPool& LlmManager::pool() {
  std::lock_guard lock(pool_mutex_);
  if (!pool_) pool_ = std::make_shared<sync::WorkerPool>(sync::WorkerPool::Options{.workers = 1});
  return *pool_;
}

sync::JoinHandle<void> LlmManager::start_local_load(LocalModel model) {
  LlmTarget target = local_model_target(model);
  std::uint64_t generation = 0;
  // The previous model ends here, before the new one is read.
  (void)replace(slot::Loading{target}, &generation);
  announce();
  return pool().spawn_blocking(
      [shared = shared_, loader = loader_, model, target = std::move(target), generation]() {
        run_load_task(shared, loader, model, target, generation);
      });
}

void LlmManager::select_provider(LlmTarget target, std::unique_ptr<Translator> provider) {
  (void)replace(slot::ProviderReady{std::move(target), std::move(provider)});
  announce();
}

void LlmManager::unload() {
  (void)replace(slot::Empty{});
  announce();
}

LlmManager::ExclusiveSlot LlmManager::lock_exclusive() { return ExclusiveSlot(shared_->write(), shared_->slot); }

}  // namespace velumi::llm
