#pragma once
// A bounded multi-producer, multi-consumer queue for handing work between
// threads (a request queue in front of a model thread, the autosave queue).
//
// The capacity, fixed at construction, is what makes it bounded: `send`
// blocks while the queue is full, `try_send` refuses and hands the value
// back. `close()` ends the channel for everyone: senders blocked or not fail
// from then on (getting their value back), receivers still drain what was
// queued and then get "closed". Every operation is thread-safe; share the
// channel itself (by reference or shared_ptr) between the threads.
//
//   Channel<Request> requests(8);
//   // producer                         // consumer thread
//   if (!requests.send(r)) ...          while (auto r = requests.recv()) handle(*r);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "base/sync/cancellation_token.h"
#include "base/sync/deadline.h"
#include "base/sync/recv_error.h"

namespace velumi::sync {

enum class SendError {
  full,    // try_send only: no room right now
  closed,  // the channel is closed
};

// A refused send: why, and the value, handed back to the caller.
template <class T>
struct Rejected {
  SendError reason;
  T value;
};

template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  // `capacity` is at least 1 (0 is taken as 1).
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value` if there is room; never blocks.
  std::expected<void, Rejected<T>> try_send(T value) {
    std::unique_lock lock(mutex_);
    if (closed_) return std::unexpected(Rejected<T>{SendError::closed, std::move(value)});
    if (queue_.size() >= capacity_) return std::unexpected(Rejected<T>{SendError::full, std::move(value)});
    push(lock, std::move(value));
    return {};
  }

  // Blocks while the channel is full; fails (reason `closed`) only when the
  // channel is or gets closed before there is room.
  std::expected<void, Rejected<T>> send(T value) {
    std::unique_lock lock(mutex_);
    ++waiting_senders_;
    not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    --waiting_senders_;
    if (closed_) return std::unexpected(Rejected<T>{SendError::closed, std::move(value)});
    push(lock, std::move(value));
    return {};
  }

  // Blocks until a value is there; std::nullopt once the channel is closed
  // and everything queued has been received.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    ++waiting_receivers_;
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    --waiting_receivers_;
    if (queue_.empty()) return std::nullopt;
    return pop(lock);
  }

  // As recv, giving up with `cancelled` as soon as `token` is cancelled. A
  // cancelled receiver takes nothing, so no value is lost with it.
  std::expected<T, RecvError> recv(const CancellationToken& token) {
    // Registered before the lock is taken: on a cancelled token the
    // callback runs at once and takes the lock itself.
    auto registration = token.on_cancel([this] {
      std::lock_guard lock(mutex_);
      not_empty_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ++waiting_receivers_;
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty() || token.is_cancelled(); });
    --waiting_receivers_;
    if (token.is_cancelled()) return std::unexpected(RecvError::cancelled);
    if (queue_.empty()) return std::unexpected(RecvError::closed);
    return pop(lock);
  }

  // Never blocks: a value, or `empty`, or `closed` (closed and drained).
  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) return std::unexpected(closed_ ? RecvError::closed : RecvError::empty);
    return pop(lock);
  }

  // As recv, giving up at `deadline` with `timeout`.
  std::expected<T, RecvError> recv_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ++waiting_receivers_;
    bool ready = not_empty_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); });
    --waiting_receivers_;
    if (!ready) return std::unexpected(RecvError::timeout);
    if (queue_.empty()) return std::unexpected(RecvError::closed);
    return pop(lock);
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(deadline_after(timeout));
  }

  // Closes the channel and wakes every blocked sender and receiver. Values
  // already queued stay receivable. Closing twice does nothing.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

  // Threads blocked right now in send, or in recv/recv_until (for
  // diagnostics, and for tests that must know a thread is blocked).
  std::size_t waiting_senders() const {
    std::lock_guard lock(mutex_);
    return waiting_senders_;
  }
  std::size_t waiting_receivers() const {
    std::lock_guard lock(mutex_);
    return waiting_receivers_;
  }

 private:
  // Both notify only when someone waits: a system call per value saved on
  // the busy path, where neither side blocks.
  void push(std::unique_lock<std::mutex>& lock, T value) {
    queue_.push_back(std::move(value));
    bool wake = waiting_receivers_ > 0;
    lock.unlock();
    if (wake) not_empty_.notify_one();
  }

  T pop(std::unique_lock<std::mutex>& lock) {
    T value = std::move(queue_.front());
    queue_.pop_front();
    bool wake = waiting_senders_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::size_t waiting_senders_ = 0;
  std::size_t waiting_receivers_ = 0;
};

}  // namespace velumi::sync
