#pragma once
// A fixed-capacity broadcast channel: every subscriber receives every
// message sent after it subscribed (the event bus, download progress and
// language-model state are built on it).
//
// Sending never blocks. The channel keeps the last `capacity` messages in a
// ring; a subscriber that falls further behind than that loses the oldest
// ones, and its next receive says exactly how many (`Lagged{n}`) before it
// continues from the oldest message still kept. After `close()` (or when
// the `Broadcast` is destroyed) subscribers still receive what is kept for
// them, then `Closed`.
//
// Each subscriber receives its own copy: T must be copyable, and cheap to
// copy (share big payloads through a shared_ptr<const ...>).
//
// Messages are numbered from 0 in sending order; `send` returns the number,
// and `subscribe_from` resumes a subscriber at a given number (a client
// that saw message n reconnects with `subscribe_from(n + 1)`).
//
//   Broadcast<Event> bus(256);
//   auto events = bus.subscribe();
//   for (;;) {
//     auto r = events.recv();
//     if (auto* e = std::get_if<Event>(&r)) handle(*e);
//     else if (auto* lag = std::get_if<Lagged>(&r)) resync(lag->missed);
//     else break;  // Closed
//   }

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync/cancellation_token.h"
#include "base/sync/deadline.h"

namespace velumi::sync {

// The subscriber missed `missed` messages that were overwritten before it
// read them; its next receive returns the oldest message still kept.
struct Lagged {
  std::uint64_t missed;
  bool operator==(const Lagged&) const = default;
};
// The channel is closed and the subscriber has received everything kept.
struct Closed {
  bool operator==(const Closed&) const = default;
};
// Nothing received: nothing there right now (try_recv), nothing before the
// deadline (recv_until), or the token was cancelled first (recv with a token).
struct Empty {
  bool operator==(const Empty&) const = default;
};

template <class T>
using Received = std::variant<T, Lagged, Closed>;
template <class T>
using Polled = std::variant<T, Lagged, Closed, Empty>;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

  // The number of the oldest message still in the ring.
  std::uint64_t oldest() const { return next > ring.size() ? next - ring.size() : 0; }

  std::mutex mutex;
  std::condition_variable sent;
  std::vector<std::optional<T>> ring;  // message n lives at n % capacity
  std::uint64_t next = 0;              // the number the next message gets
  bool closed = false;
};

}  // namespace detail

template <class T>
class Subscriber;

// The sending side; owns the channel. Thread-safe: any number of threads
// may send and subscribe through one Broadcast.
template <class T>
class Broadcast {
 public:
  // `capacity` is at least 1 (0 is taken as 1).
  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Closing on destruction lets subscribers (which may outlive the
  // channel) finish instead of waiting forever.
  ~Broadcast() { close(); }

  // Sends `message` to every current subscriber and returns its number.
  // Overwrites the oldest kept message once the ring is full. After close()
  // the message is dropped and the return value is the number it would have had.
  std::uint64_t send(T message) {
    std::uint64_t number;
    {
      std::lock_guard lock(state_->mutex);
      number = state_->next;
      if (state_->closed) return number;
      state_->ring[number % state_->ring.size()] = std::move(message);
      ++state_->next;
    }
    state_->sent.notify_all();
    return number;
  }

  // A subscriber that receives every message sent from now on.
  Subscriber<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return Subscriber<T>(state_, state_->next);
  }

  // A subscriber starting at message `number`: messages already sent but
  // no longer kept are reported as lagged first; a number not yet reached
  // waits for it.
  Subscriber<T> subscribe_from(std::uint64_t number) const { return Subscriber<T>(state_, number); }

  // Ends the channel: later sends are dropped, subscribers drain and then
  // get Closed. Closing twice does nothing.
  void close() {
    if (!state_) return;  // moved-from
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->sent.notify_all();
  }

  // The number the next message will get (= messages sent so far).
  std::uint64_t next_number() const {
    std::lock_guard lock(state_->mutex);
    return state_->next;
  }
  std::size_t capacity() const { return state_->ring.size(); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// One reader of a Broadcast. A subscriber belongs to one thread at a time
// (it is a cursor); copying it makes an independent cursor at the same place.
template <class T>
class Subscriber {
 public:
  using Clock = std::chrono::steady_clock;

  // Blocks until there is a message, a lag to report, or the end.
  Received<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->sent.wait(lock, [&] { return ready(); });
    return take<Received<T>>();
  }

  // As recv, giving up with Empty as soon as `token` is cancelled.
  Polled<T> recv(const CancellationToken& token) {
    // Registered before the lock is taken: on a cancelled token the
    // callback runs at once and takes the lock itself.
    auto registration = token.on_cancel([state = state_.get()] {
      std::lock_guard lock(state->mutex);
      state->sent.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    state_->sent.wait(lock, [&] { return ready() || token.is_cancelled(); });
    if (token.is_cancelled()) return Empty{};
    return take<Polled<T>>();
  }

  // Never blocks.
  Polled<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (!ready()) return Empty{};
    return take<Polled<T>>();
  }

  // As recv, giving up with Empty at `deadline`.
  Polled<T> recv_until(Clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    if (!state_->sent.wait_until(lock, deadline, [&] { return ready(); })) return Empty{};
    return take<Polled<T>>();
  }

  template <class Rep, class Period>
  Polled<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(deadline_after(timeout));
  }

  // The number of the message this subscriber reads next.
  std::uint64_t next_number() const {
    std::lock_guard lock(state_->mutex);
    return next_;
  }

 private:
  friend class Broadcast<T>;
  Subscriber(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  // Called with the mutex held.
  bool ready() const { return next_ < state_->next || state_->closed; }

  // Called with the mutex held and ready() true.
  template <class Result>
  Result take() {
    std::uint64_t oldest = state_->oldest();
    if (next_ < oldest) {
      std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return Lagged{missed};
    }
    if (next_ >= state_->next) return Closed{};
    const auto& slot = state_->ring[next_ % state_->ring.size()];
    ++next_;
    return Result(std::in_place_index<0>, *slot);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

}  // namespace velumi::sync
