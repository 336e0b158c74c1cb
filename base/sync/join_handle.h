#pragma once
// The handle to a task running on a `WorkerPool`: wait for its outcome with
// `join()`, or drop the handle to let the task run on unobserved (detach).
//
// The outcome is a `Result<T>`: the task's value, or an error carrying the
// message of an exception that escaped the task ("failed to run task: <what>").
// A task's exception never reaches std::terminate.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/sync/deadline.h"
#include "base/error/error.h"

namespace velumi::sync {

namespace detail {

// Where a task leaves its outcome for its handle. Shared by the two, so
// either may go first.
template <class T>
class JoinState {
 public:
  void complete(Result<T> outcome) {
    std::lock_guard lock(mutex_);
    outcome_.emplace(std::move(outcome));
    finished_ = true;
    done_.notify_all();
  }

  bool is_finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return done_.wait_until(lock, deadline, [&] { return finished_; });
  }

  Result<T> take() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finished_; });
    if (!outcome_) return fail("failed to join task: its result was already taken");
    Result<T> outcome = std::move(*outcome_);
    outcome_.reset();
    return outcome;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Result<T>> outcome_;
  bool finished_ = false;
};

// Runs `f`, turning an escaping exception into an error.
template <class T, class F>
Result<T> run_catching(F& f) noexcept {
  try {
    if constexpr (std::is_void_v<T>) {
      f();
      return {};
    } else {
      return Result<T>(std::in_place, f());
    }
  } catch (const std::exception& e) {
    return fail(Error("failed to run task").caused_by(Error::from_exception(e)));
  } catch (...) {
    return fail(Error("failed to run task").caused_by("unknown exception"));
  }
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  // An empty handle, attached to no task.
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Blocks until the task has finished and returns its outcome. The outcome
  // is handed over once; a second join returns an error.
  Result<T> join() {
    if (!state_) return fail("failed to join task: the handle is empty");
    return state_->take();
  }

  // Whether the task has finished (its outcome is ready). Never blocks.
  bool is_finished() const { return state_ && state_->is_finished(); }

  // Blocks until the task has finished or `deadline` passes; returns
  // whether it has finished.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const {
    return state_ && state_->wait_until(deadline);
  }
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return wait_until(deadline_after(timeout));
  }

  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

}  // namespace velumi::sync
