#pragma once
// The lock of the language-model slot: one holder at a time, and a change
// of the slot (a selection, an unload, a load that finished) goes before
// every translation still waiting, so a change waits for the page being
// translated now, never for a queue of pages behind it.
//
//   SlotLock lock;
//   { SlotLock::Guard held = lock.hold_for_translation(); … one page … }
//   { SlotLock::Guard held = lock.hold_for_change(); … replace the slot … }
//   if (auto held = lock.hold_for_change(client_gone)) { … replace the slot … }
//
// A change made for a caller that may go away (a request whose client
// closes) waits with a cancellation: cancelled while it must still wait, it
// leaves the queue at once and never holds the lock. A change that finds
// the lock free takes it whatever its cancellation says (it kept no one
// waiting), and once it holds the lock the change completes.
//
// Nothing reads the slot's state under it: the manager publishes each state
// apart, so a state read never waits on a page.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "base/sync/cancellation_token.h"

namespace velumi::llm {

class SlotLock {
 public:
  // Held until it goes (or is moved from).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class SlotLock;
    explicit Guard(SlotLock& lock) : lock_(&lock) {}
    SlotLock* lock_;
  };

  SlotLock() = default;
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

  // Waits until no one holds the lock and no change waits.
  Guard hold_for_translation();
  // Waits until no one holds the lock; goes before waiting translations.
  Guard hold_for_change();
  // As above, unless `cancel` is cancelled (before the call or during it)
  // while someone still holds the lock: then nothing.
  std::optional<Guard> hold_for_change(const sync::CancellationToken& cancel);

  // How many callers wait for the lock now, by kind: what a test waits on
  // before it lets the holder go.
  std::size_t changes_waiting() const;
  std::size_t translations_waiting() const;

 private:
  void release();

  mutable std::mutex mutex_;
  // `_any`: a change's wait also ends on its cancellation's stop token.
  std::condition_variable_any freed_;
  bool held_ = false;
  std::size_t changes_waiting_ = 0;
  std::size_t translations_waiting_ = 0;
};

}  // namespace velumi::llm
