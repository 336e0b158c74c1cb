#pragma once
// The holder of the one translation model the system uses. The language-
// model routes change it (a local load, a provider, unloading), the
// translation engine holds it exclusively for each page, and every change
// of state goes out on its broadcast channel (room for 64 states), which the
// application turns into events.
//
//   LlmManager manager(load_local_translator(runtime, force_cpu), pool);
//   manager.start_local_load(LocalModel::qwen3_5_4b);   // announces "loading", returns
//   … the load task stores "ready" or "failed" and announces it …
//   { auto slot = manager.lock_exclusive(); … translate with slot.get() … }
//
// A local load runs as a background task on the pool: the injected loader
// does the work (bindings, download, the model itself) on a blocking thread,
// then the task stores its outcome and announces it while it still holds the
// write lock. Every replacement of the slot advances a generation counter;
// a load task publishes only when no later selection, load or unload has
// replaced its "loading" in the meantime, so a slow load never overwrites a
// newer choice (its model, if it loaded one, is released).
//
// The slot sits behind a read-write lock that lets no later reader overtake
// a waiting writer. State reads hold it only while copying; the translation
// engine holds it exclusively for a whole page, so reads, announcements,
// loads that finish and changes of target wait for that page.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/error/error.h"
#include "base/sync/broadcast.h"
#include "base/sync/join_handle.h"
#include "base/sync/worker_pool.h"
#include "llm/catalog/local_model.h"
#include "llm/manager/llm_slot.h"
#include "llm/manager/llm_state.h"
#include "llm/manager/translator.h"

namespace velumi::llm {

class LlmManager {
 public:
  // Loads a local model into a translator: a blocking call made on a
  // blocking thread of the pool. Its error chain, joined by ": ", becomes
  // the failed state's text.
  using LocalModelLoader = std::function<Result<std::unique_ptr<Translator>>(LocalModel model)>;

  // Without a loader every local load fails with "local models are not
  // available"; without a pool the manager makes its own on the first load.
  explicit LlmManager(LocalModelLoader loader = {}, std::shared_ptr<sync::WorkerPool> pool = {});
  // Closes the state channel; a load still running finishes unannounced.
  ~LlmManager();
  LlmManager(const LlmManager&) = delete;
  LlmManager& operator=(const LlmManager&) = delete;

  // The current state (waits while a translation holds the slot).
  LlmState state() const;
  // A receiver of the states sent from now on.
  sync::Subscriber<LlmState> subscribe() const;

  // Replaces the slot with "loading" the model (releasing what it held),
  // announces it and starts the load task. The handle may be dropped: the
  // task runs on its own; tests join it.
  sync::JoinHandle<void> start_local_load(LocalModel model);
  // Replaces the slot with a ready provider, `target` kept as given.
  void select_provider(LlmTarget target, std::unique_ptr<Translator> provider);
  // Replaces the slot with nothing; announces "empty" also when it was empty.
  void unload();

  // The slot, held exclusively until this goes.
  class ExclusiveSlot {
   public:
    LlmSlot& get() { return *slot_; }
    LlmSlot* operator->() { return slot_; }

   private:
    friend class LlmManager;
    ExclusiveSlot(std::unique_lock<std::shared_mutex> lock, LlmSlot& slot) : lock_(std::move(lock)), slot_(&slot) {}
    std::unique_lock<std::shared_mutex> lock_;
    LlmSlot* slot_;
  };
  // Waits until no one else holds the slot.
  ExclusiveSlot lock_exclusive();

  struct Shared;

 private:
  // Stores `value`, advancing the generation; returns the old value so
  // that it ends after the lock is released.
  LlmSlot replace(LlmSlot value, std::uint64_t* generation = nullptr);
  void announce() const;
  sync::WorkerPool& pool();

  std::shared_ptr<Shared> shared_;
  LocalModelLoader loader_;
  std::mutex pool_mutex_;
  std::shared_ptr<sync::WorkerPool> pool_;
};

}  // namespace velumi::llm
