/*
 * Numbers events, records them in a bounded queue and sends them to the live channel, all in
 * publish. replay_since reads the queue under the same mutex, while latest_seq reads just the
 * atomic counter.
 */
#include "app/events/event_bus.h"

#include <cstdio>
#include <cstdlib>

namespace velumi::app {

std::shared_ptr<EventBus> EventBus::create(std::size_t capacity) { return std::make_shared<EventBus>(capacity); }

EventBus::EventBus(std::size_t capacity) : capacity_(capacity), live_(capacity) {
  if (capacity == 0) {
    std::fputs("EventBus capacity must be > 0\n", stderr);
    std::abort();
  }
}

std::uint64_t EventBus::publish(AppEvent event) {
  std::lock_guard lock(history_mutex_);
  // Taken under the lock: the number, the history position and the live
  // channel's own message number stay one and the same.
  std::uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  // Room is made first, so the history never exceeds capacity_; as the constructor refuses 0, a
  // full queue has a front to pop.
  if (history_.size() == capacity_) history_.pop_front();
  history_.emplace_back(seq, event);
  live_.send(BusItem(seq, std::move(event)));
  return seq;
}

std::vector<BusItem> EventBus::replay_since(std::uint64_t after) const {
  std::lock_guard lock(history_mutex_);
  std::vector<BusItem> out;
  for (const BusItem& item : history_)
    if (item.first > after) out.push_back(item);
  return out;
}

std::optional<std::uint64_t> EventBus::latest_seq() const {
  // The counter holds the number the next event will get: after three publishes it is 3 and the
  // newest event is 2.
  std::uint64_t next = next_seq_.load(std::memory_order_relaxed);
  if (next == 0) return std::nullopt;
  return next - 1;
}

}  // namespace velumi::app
