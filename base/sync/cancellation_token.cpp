#include "base/sync/cancellation_token.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace velumi::sync {

// Cancels a child's stop state from its parent's callback list. It holds the
// child's stop_source (shared ownership of the flag only), not the child's
// token state, so parent and child never keep each other alive. (Not in an
// anonymous namespace: the token's state, which has external linkage, holds one.)
struct CancelChild {
  std::stop_source child;
  void operator()() { child.request_stop(); }
};

struct CancellationToken::State {
  // A child keeps its parent's state (and so the parent's own link upward)
  // alive: dropping every handle to a middle token must not cut its
  // children off from the root.
  std::shared_ptr<const State> parent;
  std::stop_source source;
  // Present on child tokens: registered on the parent's stop state, and
  // unregistered when the last copy of the child goes away.
  std::optional<std::stop_callback<CancelChild>> parent_link;
};

struct CancelCallback::Impl {
  Impl(const std::stop_token& token, std::function<void()> callback)
      : registration(token, std::move(callback)) {}
  std::stop_callback<std::function<void()>> registration;
};

CancelCallback::CancelCallback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CancelCallback::CancelCallback(CancelCallback&&) noexcept = default;
CancelCallback& CancelCallback::operator=(CancelCallback&&) noexcept = default;
CancelCallback::~CancelCallback() = default;

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

void CancellationToken::cancel() const { state_->source.request_stop(); }

bool CancellationToken::is_cancelled() const { return state_->source.stop_requested(); }

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  // Runs at once when this token is already cancelled.
  child->parent_link.emplace(state_->source.get_token(), CancelChild{child->source});
  return CancellationToken(std::move(child));
}

void CancellationToken::wait() const { wait_until(std::chrono::steady_clock::time_point::max()); }

bool CancellationToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::mutex mutex;
  std::condition_variable woken;
  bool cancelled = false;
  // Declared after the mutex and condition variable: its destructor waits
  // for a callback still running on the cancelling thread, before they die.
  auto registration = on_cancel([&] {
    std::lock_guard lock(mutex);
    cancelled = true;
    woken.notify_all();
  });
  std::unique_lock lock(mutex);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    woken.wait(lock, [&] { return cancelled; });
    return true;
  }
  return woken.wait_until(lock, deadline, [&] { return cancelled; });
}

CancelCallback CancellationToken::on_cancel(std::function<void()> callback) const {
  return CancelCallback(
      std::make_unique<CancelCallback::Impl>(state_->source.get_token(), std::move(callback)));
}

std::stop_token CancellationToken::stop_token() const { return state_->source.get_token(); }

}  // namespace velumi::sync
