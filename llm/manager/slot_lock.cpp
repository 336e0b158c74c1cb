#include "llm/manager/slot_lock.h"

namespace velumi::llm {

SlotLock::Guard::~Guard() {
  if (lock_) lock_->release();
}

SlotLock::Guard SlotLock::hold_for_translation() {
  std::unique_lock lock(mutex_);
  ++translations_waiting_;
  freed_.wait(lock, [&] { return !held_ && changes_waiting_ == 0; });
  --translations_waiting_;
  held_ = true;
  return Guard(*this);
}

SlotLock::Guard SlotLock::hold_for_change() {
  // A token nobody holds is never cancelled.
  return *hold_for_change(sync::CancellationToken());
}

std::optional<SlotLock::Guard> SlotLock::hold_for_change(const sync::CancellationToken& cancel) {
  std::unique_lock lock(mutex_);
  ++changes_waiting_;
  // False only when the cancellation came while the lock was held. Decided
  // under the mutex: a cancellation seen after this finds the change
  // holding the lock, and the change completes.
  const bool free = freed_.wait(lock, cancel.stop_token(), [&] { return !held_; });
  --changes_waiting_;
  if (free) {
    held_ = true;
    return Guard(*this);
  }
  lock.unlock();
  // Translations held back only by this change's turn may go now.
  freed_.notify_all();
  return std::nullopt;
}

void SlotLock::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Translations wake too: the last change to leave lets them on.
  freed_.notify_all();
}

std::size_t SlotLock::changes_waiting() const {
  std::lock_guard lock(mutex_);
  return changes_waiting_;
}

std::size_t SlotLock::translations_waiting() const {
  std::lock_guard lock(mutex_);
  return translations_waiting_;
}

}  // namespace velumi::llm
