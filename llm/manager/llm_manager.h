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
// The slot sits behind a lock (`SlotLock`) that the translation engine holds
// for a whole page. Every replacement of the slot publishes its state apart,
// so state reads and announcements never wait for a page; selections,
// unloads and loads that finish wait for the page being translated, and go
// before the pages queued behind it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error/error.h"
#include "base/sync/broadcast.h"
#include "base/sync/cancellation_token.h"
#include "base/sync/join_handle.h"
#include "base/sync/worker_pool.h"
#include "llm/catalog/local_model.h"
#include "llm/manager/llm_slot.h"
#include "llm/manager/llm_state.h"
#include "llm/manager/slot_lock.h"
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

  // The state as the slot's last replacement published it; never waits.
  LlmState state() const;
  // A receiver of the states sent from now on.
  sync::Subscriber<LlmState> subscribe() const;

  // The three changes below wait while a translation holds the slot. A
  // change whose `cancel` fires while it must still wait (its caller has
  // gone) gives up its turn at once and changes and announces nothing; one
  // that finds the slot free, or already holds it, completes.

  // Replaces the slot with "loading" the model (releasing what it held),
  // announces it and starts the load task. The handle may be dropped: the
  // task runs on its own; tests join it. Given up: an empty handle.
  sync::JoinHandle<void> start_local_load(LocalModel model, const sync::CancellationToken& cancel = {});
  // Replaces the slot with a ready provider, `target` kept as given.
  // Whether it did (false: given up, `provider` dropped).
  bool select_provider(LlmTarget target, std::unique_ptr<Translator> provider,
                       const sync::CancellationToken& cancel = {});
  // Replaces the slot with nothing; announces "empty" also when it was
  // empty. Whether it did (false: given up).
  bool unload(const sync::CancellationToken& cancel = {});

  // The slot, held exclusively until this goes.
  class ExclusiveSlot {
   public:
    LlmSlot& get() { return *slot_; }
    LlmSlot* operator->() { return slot_; }

   private:
    friend class LlmManager;
    ExclusiveSlot(SlotLock::Guard lock, LlmSlot& slot) : lock_(std::move(lock)), slot_(&slot) {}
    SlotLock::Guard lock_;
    LlmSlot* slot_;
  };
  // Waits until no one else holds the slot and no change waits for it.
  ExclusiveSlot lock_exclusive();

  // Callers waiting for the slot now: changes, and translations.
  std::size_t changes_waiting() const;
  std::size_t translations_waiting() const;

  struct Shared;

 private:
  // Stores `value`, advancing the generation; returns the old value so
  // that it ends after the lock is released. Nothing when `cancel` fired
  // before the slot was free.
  std::optional<LlmSlot> replace(LlmSlot value, const sync::CancellationToken& cancel,
                                 std::uint64_t* generation = nullptr);
  void announce() const;
  sync::WorkerPool& pool();

  std::shared_ptr<Shared> shared_;
  LocalModelLoader loader_;
  std::mutex pool_mutex_;
  std::shared_ptr<sync::WorkerPool> pool_;
};

}  // namespace velumi::llm
