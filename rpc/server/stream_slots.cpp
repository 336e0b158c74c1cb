/*
 * Hands out a limited number of places, making the oldest holders yield to newcomers; one mutex
 * guards the list and the limit.
 */
#include "rpc/server/stream_slots.h"

#include <algorithm>

namespace velumi::rpc {

StreamSlots::Slot StreamSlots::try_take() {
  auto* place = new Place();
  // The deleter keeps the owner alive, so a stream may outlive the server.
  Slot slot(place, [owner = shared_from_this()](const Place* p) {
    owner->give_back(p);
    delete p;
  });
  // Locked after `slot` is made, so the null return releases the mutex before the deleter of
  // `slot` takes it.
  std::lock_guard lock(mutex_);
  if (limit_ == 0) return nullptr;
  // A lowered limit takes effect here: with four held and a limit of two, three yield.
  while (held_.size() >= limit_) {
    held_.front()->yielded_ = true;
    held_.pop_front();
  }
  held_.push_back(place);
  return slot;
}

void StreamSlots::give_back(const Place* place) {
  std::lock_guard lock(mutex_);
  if (auto it = std::ranges::find(held_, place); it != held_.end()) held_.erase(it);
}

void StreamSlots::set_limit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
}

std::size_t StreamSlots::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

std::size_t StreamSlots::open() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace velumi::rpc
