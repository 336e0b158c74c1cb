/*
 * A bounded queue whose mutex guards the signals, the closed flag and the wake token. Senders
 * short of room wait on the condition variable, while the receiver sleeps on the clock until its
 * current token is cancelled.
 */
#include "app/autosave/autosave_channel.h"

namespace velumi::app::autosave {

bool AutosaveChannel::try_send(AutosaveSignal signal) {
  sync::CancellationToken wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(signal);
    wake = wake_;
  }
  wake.cancel();
  return true;
}

bool AutosaveChannel::send(AutosaveSignal signal) {
  sync::CancellationToken wake;
  {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(signal);
    wake = wake_;
  }
  wake.cancel();
  return true;
}

void AutosaveChannel::close() {
  sync::CancellationToken wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake = wake_;
  }
  not_full_.notify_all();
  wake.cancel();
}

Waited AutosaveChannel::recv_until(sync::Clock::TimePoint deadline, const sync::Clock& clock) {
  for (;;) {
    sync::CancellationToken wake;
    {
      std::lock_guard lock(mutex_);
      // Checked before the close and the deadline, so queued signals outlive both.
      if (!queue_.empty()) {
        AutosaveSignal signal = queue_.front();
        queue_.pop_front();
        not_full_.notify_one();
        return signal;
      }
      if (closed_) return ChannelClosed{};
      if (clock.now() >= deadline) return TimedOut{};
      // A fresh token per sleep: a send from now on cancels this one.
      wake_ = sync::CancellationToken();
      // Published under the lock, so a send made before the sleep begins still cancels this token.
      // One receiver only: a second would replace it.
      wake = wake_;
    }
    clock.sleep_until(deadline, wake);
  }
}

std::size_t AutosaveChannel::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// The member declared first copies the pointer, so the later move into the closer is harmless.
AutosaveSender::AutosaveSender(std::shared_ptr<AutosaveChannel> channel)
    : channel_(channel), closer_(std::make_shared<Closer>(std::move(channel))) {}

}  // namespace velumi::app::autosave
