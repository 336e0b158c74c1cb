#pragma once
// Cooperative cancellation for blocking work on threads.
//
// A `CancellationToken` is a cheap, copyable handle to one shared flag:
// copies see the same state, `cancel()` is sticky and idempotent. Child
// tokens are cancelled with their parent (never the other way round), so a
// job can hand its steps a child and cancel the whole tree at once.
//
// Blocking code either polls `is_cancelled()` between steps, waits on the
// token (`wait_until`), or registers a callback with `on_cancel` that
// interrupts whatever it is blocked on (the clock and timer do this).

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/sync/deadline.h"

namespace velumi::sync {

// Keeps a cancellation callback registered for as long as it lives.
// Destroying it unregisters the callback; if the callback is running on
// another thread at that moment, the destructor waits for it to return, so
// a callback may safely refer to objects that die right after the
// registration (as with std::stop_callback, on which it is built).
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&&) noexcept;
  CancelCallback& operator=(CancelCallback&&) noexcept;
  ~CancelCallback();

 private:
  friend class CancellationToken;
  struct Impl;
  explicit CancelCallback(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class CancellationToken {
 public:
  // A fresh token, not cancelled, with no parent.
  CancellationToken();

  // Cancels this token and every child made from it (transitively), then
  // runs the registered callbacks on the calling thread. Later calls do
  // nothing.
  void cancel() const;
  bool is_cancelled() const;

  // A new token that is cancelled when this one is; cancelling the child
  // leaves this one alone. A child of a cancelled token starts cancelled.
  CancellationToken child() const;

  // Blocks until the token is cancelled.
  void wait() const;
  // Blocks until the token is cancelled or `deadline` passes; returns
  // whether it was cancelled.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return wait_until(deadline_after(timeout));
  }

  // Runs `callback` once when the token is cancelled, on the cancelling
  // thread; at once, on this thread, if it already is. The callback must
  // not throw and should be short (typically: notify a condition variable
  // under its mutex). Keep the returned registration alive while the
  // callback may run.
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> callback) const;

  // For code that speaks the standard library's stop tokens
  // (std::jthread, std::condition_variable_any).
  std::stop_token stop_token() const;

  // Tokens are equal when they share one state (copies of each other).
  bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace velumi::sync
