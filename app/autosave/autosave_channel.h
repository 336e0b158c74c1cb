#pragma once
// The queue between the application object and a project's autosave task:
// at most 64 one-byte signals. Senders are shared handles; when the last
// one goes, the channel closes, and the task ends once it has drained it.
//
// The task's timed waits sleep on a `sync::Clock` (the clock seam), which
// every send interrupts, so tests drive the quiet period with a
// `ManualClock` instead of sleeping.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <variant>

#include "base/sync/cancellation_token.h"
#include "base/sync/clock.h"

namespace velumi::app::autosave {

enum class AutosaveSignal : std::uint8_t {
  Changed = 0,  // the scene has changed
  Flush = 1,    // compact now
};

inline constexpr std::size_t kAutosaveQueueCapacity = 64;

struct TimedOut {};
struct ChannelClosed {};
using Waited = std::variant<AutosaveSignal, TimedOut, ChannelClosed>;

class AutosaveChannel {
 public:
  explicit AutosaveChannel(std::size_t capacity = kAutosaveQueueCapacity) : capacity_(capacity) {}

  // False when full or closed; never waits.
  bool try_send(AutosaveSignal signal);
  // Waits for room; false when the channel is or gets closed.
  bool send(AutosaveSignal signal);
  void close();

  // The next signal; waits on `clock` until `deadline` at most (the end of
  // time for no deadline). Closed only when closed and drained.
  Waited recv_until(sync::Clock::TimePoint deadline, const sync::Clock& clock);

  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::deque<AutosaveSignal> queue_;
  bool closed_ = false;
  // Cancelled by a send or the close, to interrupt the receiver's sleep.
  sync::CancellationToken wake_;
};

// A sending end. Copies share one registration: the channel closes when the
// last copy is gone.
class AutosaveSender {
 public:
  explicit AutosaveSender(std::shared_ptr<AutosaveChannel> channel);

  bool try_send(AutosaveSignal signal) const { return channel_->try_send(signal); }
  bool send(AutosaveSignal signal) const { return channel_->send(signal); }
  // Lets go of this copy (the channel closes with the last one).
  void reset() {
    closer_.reset();
    channel_.reset();
  }
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  // Made in place and never copied: its end is the channel's close.
  struct Closer {
    explicit Closer(std::shared_ptr<AutosaveChannel> c) : channel(std::move(c)) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() { channel->close(); }
    std::shared_ptr<AutosaveChannel> channel;
  };
  std::shared_ptr<AutosaveChannel> channel_;
  std::shared_ptr<Closer> closer_;
};

}  // namespace velumi::app::autosave
