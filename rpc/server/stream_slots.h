#pragma once
// The places for long-lived streamed replies: the event stream and the
// agent endpoint's session streams share them. A stream holds a connection
// and its thread for as long as its client keeps it open, so their number
// stays below the connection caps: a share of those is always left for
// ordinary requests (see `stream_limit`).
//
//   auto slot = state.streams()->try_take();
//   if (!slot) return refuse(503);
//   // keep `slot` in the stream's content provider; the place is given
//   // back when the last copy of it goes, however the stream ended.

#include <atomic>
#include <cstddef>
#include <memory>

#include "rpc/server/connection_limits.h"

namespace velumi::rpc {

class StreamSlots : public std::enable_shared_from_this<StreamSlots> {
 public:
  using Slot = std::shared_ptr<const void>;

  static std::shared_ptr<StreamSlots> create(std::size_t limit) {
    return std::shared_ptr<StreamSlots>(new StreamSlots(limit));
  }

  // A place, or null when all are taken.
  Slot try_take();

  void set_limit(std::size_t limit) { limit_ = limit; }
  std::size_t limit() const { return limit_; }
  std::size_t open() const { return open_; }

 private:
  explicit StreamSlots(std::size_t limit) : limit_(limit) {}

  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> open_{0};
};

}  // namespace velumi::rpc
