#pragma once
// The places for long-lived streamed replies: the event stream and the
// agent endpoint's session streams share them. A stream holds a connection
// and its thread for as long as its client keeps it open, so their number
// stays below the connection caps: a share of those is always left for
// ordinary requests (see `stream_limit`).
//
// When every place is taken, a new stream takes the place of the oldest
// one, which is asked to yield: its provider sees `yielded()` at its next
// turn and ends the stream. One client holding every place so cannot keep
// another client's stream out; the stream that yields is the one that has
// had its turn longest, and an event stream's client resumes where it
// stopped (Last-Event-ID).
//
//   auto slot = state.streams()->try_take();
//   if (!slot) return refuse(503);
//   // keep `slot` in the stream's content provider and end the stream
//   // once slot->yielded(); the place is given back when the last copy of
//   // it goes, however the stream ended.

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "rpc/server/connection_limits.h"

namespace velumi::rpc {

class StreamSlots : public std::enable_shared_from_this<StreamSlots> {
 public:
  class Place {
   public:
    // Set once a newer stream has taken this place: the stream should end.
    bool yielded() const { return yielded_; }

   private:
    friend class StreamSlots;
    std::atomic<bool> yielded_{false};
  };
  using Slot = std::shared_ptr<const Place>;

  static std::shared_ptr<StreamSlots> create(std::size_t limit) {
    return std::shared_ptr<StreamSlots>(new StreamSlots(limit));
  }

  // A place, taken from the oldest stream when all are taken; null only
  // when the limit is 0.
  Slot try_take();

  void set_limit(std::size_t limit);
  std::size_t limit() const;
  // Places held by streams that have not been asked to yield.
  std::size_t open() const;

 private:
  explicit StreamSlots(std::size_t limit) : limit_(limit) {}
  void give_back(const Place* place);

  mutable std::mutex mutex_;
  std::size_t limit_;
  // The places not yet asked to yield, oldest first.
  std::list<Place*> held_;
};

}  // namespace velumi::rpc
