#include "app/project/project_jobs.h"

#include <utility>

namespace velumi::app {

ProjectJobs::Member::Member(Member&& other) noexcept
    : jobs_(std::move(other.jobs_)), key_(other.key_) {}

ProjectJobs::Member::~Member() {
  if (jobs_) jobs_->leave(key_);
}

std::optional<ProjectJobs::Member> ProjectJobs::join(std::shared_ptr<std::atomic<bool>> cancel) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  const std::uint64_t key = next_key_++;
  cancels_.emplace(key, std::move(cancel));
  return Member(shared_from_this(), key);
}

void ProjectJobs::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void ProjectJobs::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [key, cancel] : cancels_)
    if (cancel) cancel->store(true, std::memory_order_relaxed);
}

void ProjectJobs::wait_until_none() {
  std::unique_lock lock(mutex_);
  left_.wait(lock, [&] { return cancels_.empty(); });
}

bool ProjectJobs::accepting() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

void ProjectJobs::leave(std::uint64_t key) {
  {
    std::lock_guard lock(mutex_);
    cancels_.erase(key);
  }
  left_.notify_all();
}

}  // namespace velumi::app
