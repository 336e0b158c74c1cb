/*
 * Holds one translation model slot and lets callers swap it while translations borrow it
 * exclusively. Each change goes through one replacement step that takes the slot lock, swaps the
 * value, advances a generation number and publishes a copy of the state; the announcement follows.
 * A local load first stores "loading", then a pool task runs the loader and stores its outcome
 * only if the generation is still its own. State reads use the published copy under a separate
 * mutex, so they do not wait for the slot lock.
 */
#include "llm/manager/llm_manager.h"

#include <exception>
#include <utility>

#include "base/log/log.h"

namespace velumi::llm {

namespace {
constexpr std::string_view kTarget = "velumi_llm::manager";
}  // namespace

// Held by shared_ptr from the manager and from each load task, so a task that outlasts the manager
// still has a valid lock and slot.
struct LlmManager::Shared {
  SlotLock lock;
  LlmSlot slot;
  // Advanced by every replacement of `slot`, under `lock`.
  std::uint64_t generation = 0;
  // The state of `slot` as its last replacement left it: read without
  // waiting for the page a translation holds the slot for.
  mutable std::mutex published_mutex;
  LlmState published;
  sync::Broadcast<LlmState> states{kLlmStateChannelCapacity};

  // Under `lock`, after `slot` changed.
  void publish() {
    // Built before published_mutex is taken, so readers wait only for the move of a finished
    // state.
    LlmState state = llm_state_from_slot(slot);
    std::lock_guard guard(published_mutex);
    published = std::move(state);
  }
  LlmState current() const {
    std::lock_guard guard(published_mutex);
    return published;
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
    // Exceptions are turned into an error result here, so a throwing loader ends in "failed" and
    // does not leave the slot at "loading".
    try {
      return loader(model);
    } catch (const std::exception& e) {
      return fail(Error("failed to join llama.cpp model loading task").caused_by(e.what()));
    } catch (...) {
      return fail("failed to join llama.cpp model loading task");
    }
  }();
  LlmSlot outcome;
  // A loader that succeeds with a null translator is stored as failed, so LocalReady always gets a
  // translator from here.
  if (loaded && *loaded) {
    outcome = slot::LocalReady{model, std::move(*loaded)};
  } else {
    std::string error = loaded ? "failed to join llama.cpp model loading task" : loaded.error().to_string();
    log::warn(kTarget, "failed to load local language model", {{"model", std::string(model.id())}, {"error", error}});
    outcome = slot::Failed{std::move(error), target};
  }
  {
    // No cancellation token is passed, so the finished load waits its turn however long the
    // current translation takes.
    SlotLock::Guard lock = shared->lock.hold_for_change();
    // If this load began as generation 1 and a provider was selected since, the counter is 2 and
    // the outcome is dropped.
    if (shared->generation == generation) {
      std::swap(shared->slot, outcome);
      shared->publish();
      // Sent while the lock is still held, so no later replacement can publish its state ahead of
      // this one.
      shared->states.send(shared->current());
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

// Does not wait for a load itself; sends after the close reach no subscriber.
LlmManager::~LlmManager() { shared_->states.close(); }

LlmState LlmManager::state() const { return shared_->current(); }

sync::Subscriber<LlmState> LlmManager::subscribe() const { return shared_->states.subscribe(); }

void LlmManager::announce() const {
  // Reads the latest published state, which may already belong to a later change than the caller's
  // own.
  LlmState state = this->state();
  // Nobody listening: the state is dropped.
  shared_->states.send(std::move(state));
}

std::optional<LlmSlot> LlmManager::replace(LlmSlot value, const sync::CancellationToken& cancel,
                                           std::uint64_t* generation) {
  std::optional<SlotLock::Guard> lock = shared_->lock.hold_for_change(cancel);
  // The slot, generation and published state are untouched here, and the rejected value is
  // destroyed with the parameter.
  if (!lock) return std::nullopt;
  std::swap(shared_->slot, value);
  ++shared_->generation;
  shared_->publish();
  // Read under the lock, so the number belongs to this very replacement.
  if (generation) *generation = shared_->generation;
  return value;
}

sync::WorkerPool& LlmManager::pool() {
  // Keeps two first loads from each creating a pool.
  std::lock_guard lock(pool_mutex_);
  if (!pool_) pool_ = std::make_shared<sync::WorkerPool>(sync::WorkerPool::Options{.workers = 1});
  return *pool_;
}

sync::JoinHandle<void> LlmManager::start_local_load(LocalModel model, const sync::CancellationToken& cancel) {
  LlmTarget target = local_model_target(model);
  std::uint64_t generation = 0;
  // The previous model ends here, before the new one is read.
  if (!replace(slot::Loading{target}, cancel, &generation)) return {};
  announce();
  // The task captures copies of the shared state and loader, not the manager, so it does not
  // depend on the manager's lifetime.
  return pool().spawn_blocking(
      [shared = shared_, loader = loader_, model, target = std::move(target), generation]() {
        run_load_task(shared, loader, model, target, generation);
      });
}

bool LlmManager::select_provider(LlmTarget target, std::unique_ptr<Translator> provider,
                                 const sync::CancellationToken& cancel) {
  // Advancing the generation here also makes any local load still running obsolete; unload has the
  // same effect.
  if (!replace(slot::ProviderReady{std::move(target), std::move(provider)}, cancel)) return false;
  announce();
  return true;
}

bool LlmManager::unload(const sync::CancellationToken& cancel) {
  if (!replace(slot::Empty{}, cancel)) return false;
  announce();
  return true;
}

LlmManager::ExclusiveSlot LlmManager::lock_exclusive() {
  // The result points into Shared without owning it, so it must not outlive the manager. Edits
  // made through it neither publish a state nor advance the generation.
  return ExclusiveSlot(shared_->lock.hold_for_translation(), shared_->slot);
}

std::size_t LlmManager::changes_waiting() const { return shared_->lock.changes_waiting(); }

std::size_t LlmManager::translations_waiting() const { return shared_->lock.translations_waiting(); }

}  // namespace velumi::llm
