#pragma once
// A one-shot reply: one value, sent once, from one thread to another.
//
//   auto [reply, answer] = OneShot<Result<Page>>::channel();
//   requests.send({page_id, std::move(reply)});
//   auto page = answer.recv();  // std::nullopt: the sender was dropped unanswered
//
// Dropping the sender without sending tells the receiver so at once (its
// receives end with "closed"), so a request whose handler failed or
// went away never leaves its caller waiting. The sender can likewise ask
// whether anyone still waits (`is_closed`).

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/sync/cancellation_token.h"
#include "base/sync/deadline.h"
#include "base/sync/recv_error.h"

namespace velumi::sync {

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_gone = false;    // sent, or dropped without sending
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class OneShot {
 public:
  class Sender;
  class Receiver;

  // A connected sender and receiver.
  static std::pair<Sender, Receiver> channel() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {Sender(state), Receiver(state)};
  }

  // Move-only; sends at most once.
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    // Delivers `value`. Hands it back when the receiver is gone or when
    // this sender has already sent (or been moved from).
    std::expected<void, T> send(T value) {
      if (!state_) return std::unexpected(std::move(value));
      auto state = std::move(state_);
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      if (state->receiver_gone) return std::unexpected(std::move(value));
      state->value.emplace(std::move(value));
      state->changed.notify_all();
      return {};
    }

    // Whether the receiver has gone away (or this sender is spent).
    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

    void drop() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      state_->changed.notify_all();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
  };

  // Move-only; yields the value at most once.
  class Receiver {
   public:
    using Clock = std::chrono::steady_clock;

    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { drop(); }

    // Blocks until the value arrives; std::nullopt when the sender went
    // away without sending (or the value was already received).
    std::optional<T> recv() {
      if (!state_) return std::nullopt;
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return state_->sender_gone; });
      return take();
    }

    // As recv, giving up with `cancelled` as soon as `token` is cancelled
    // (a value already there is left for a later receive).
    std::expected<T, RecvError> recv(const CancellationToken& token) {
      if (!state_) return std::unexpected(RecvError::closed);
      // Registered before the lock is taken: on a cancelled token the
      // callback runs at once and takes the lock itself.
      auto registration = token.on_cancel([state = state_.get()] {
        std::lock_guard lock(state->mutex);
        state->changed.notify_all();
      });
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return state_->sender_gone || token.is_cancelled(); });
      if (token.is_cancelled()) return std::unexpected(RecvError::cancelled);
      return to_expected(take());
    }

    // Never blocks: the value, `empty` (not sent yet) or `closed`.
    std::expected<T, RecvError> try_recv() {
      if (!state_) return std::unexpected(RecvError::closed);
      std::unique_lock lock(state_->mutex);
      if (!state_->sender_gone) return std::unexpected(RecvError::empty);
      return to_expected(take());
    }

    // As recv, giving up at `deadline` with `timeout`.
    std::expected<T, RecvError> recv_until(Clock::time_point deadline) {
      if (!state_) return std::unexpected(RecvError::closed);
      std::unique_lock lock(state_->mutex);
      if (!state_->changed.wait_until(lock, deadline, [&] { return state_->sender_gone; }))
        return std::unexpected(RecvError::timeout);
      return to_expected(take());
    }

    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
      return recv_until(deadline_after(timeout));
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

    // Called with the mutex held, once the sender is gone.
    std::optional<T> take() {
      std::optional<T> value = std::move(state_->value);
      state_->value.reset();
      return value;
    }

    static std::expected<T, RecvError> to_expected(std::optional<T> value) {
      if (!value) return std::unexpected(RecvError::closed);
      return std::move(*value);
    }

    void drop() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
  };
};

}  // namespace velumi::sync
