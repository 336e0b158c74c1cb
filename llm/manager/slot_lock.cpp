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
  std::unique_lock lock(mutex_);
  ++changes_waiting_;
  freed_.wait(lock, [&] { return !held_; });
  --changes_waiting_;
  held_ = true;
  return Guard(*this);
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
