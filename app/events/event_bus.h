#pragma once
// The one event bus of the process. Every published event gets a sequence
// number (0 for the first, never reused), goes into a bounded history of
// the last `capacity` events, and is sent to every live subscriber. A client
// of the event stream that reconnects with the last number it saw replays
// what it missed from the history, then follows the live events.
//
// Numbering, history and live send happen under one short lock, so the
// live channel's message numbers are the sequence numbers and history order
// is number order; `subscribe_from(n)` resumes a subscriber at event n. A
// publish never waits for a subscriber: one that falls more than `capacity`
// events behind is told how many it missed (`sync::Lagged`) on its next
// receive, then continues with the oldest event still held.
//
// Held shared (`std::shared_ptr<EventBus>`); any thread may publish.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/events/app_event.h"
#include "base/sync/broadcast.h"

namespace velumi::app {

using BusItem = std::pair<std::uint64_t, AppEvent>;
using BusSubscriber = sync::Subscriber<BusItem>;

inline constexpr std::size_t kEventBusCapacity = 256;

class EventBus {
 public:
  // A capacity of 0 is a programming error: aborts with
  // "EventBus capacity must be > 0".
  static std::shared_ptr<EventBus> create(std::size_t capacity);

  // Returns the event's sequence number.
  std::uint64_t publish(AppEvent event);
  // Copies of the recorded events numbered strictly above `after`, oldest first.
  std::vector<BusItem> replay_since(std::uint64_t after) const;
  // The number of the newest event, or none before the first publish.
  std::optional<std::uint64_t> latest_seq() const;
  // A receiver of the events published from now on.
  BusSubscriber subscribe() const { return live_.subscribe(); }
  // A receiver starting at event `seq` (reported lagged when no longer held).
  BusSubscriber subscribe_from(std::uint64_t seq) const { return live_.subscribe_from(seq); }

  std::size_t capacity() const { return capacity_; }

  explicit EventBus(std::size_t capacity);

 private:
  const std::size_t capacity_;
  sync::Broadcast<BusItem> live_;
  std::atomic<std::uint64_t> next_seq_{0};
  mutable std::mutex history_mutex_;
  std::deque<BusItem> history_;
};

}  // namespace velumi::app
