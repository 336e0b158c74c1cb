/*
 * Tracks the jobs on one project in a mutex-guarded map, so that a close can refuse new jobs,
 * signal the present ones and wait for them. Both ways of joining go through `join_locked`, which
 * adds an entry and hands out a `Member`; destroying that calls `leave`, which erases the entry
 * and wakes the waiter. `close` has to come before `wait_until_none`, or a job could join right
 * after the map was seen empty.
 */
#include "app/project/project_jobs.h"

#include <utility>

namespace velumi::app {

// Moving empties the source's `jobs_`, so its destructor does nothing and the job leaves once.
ProjectJobs::Member::Member(Member&& other) noexcept
    : jobs_(std::move(other.jobs_)), key_(other.key_) {}

ProjectJobs::Member::~Member() {
  if (jobs_) jobs_->leave(key_);
}

std::optional<ProjectJobs::Member> ProjectJobs::join(std::shared_ptr<std::atomic<bool>> cancel) {
  std::lock_guard lock(mutex_);
  auto member = join_locked(Joined{std::move(cancel), std::nullopt, false});
  if (!member) return std::nullopt;
  return std::move(*member);
}

std::expected<ProjectJobs::Member, ProjectJobs::Refusal> ProjectJobs::join_background(
    std::shared_ptr<std::atomic<bool>> cancel, std::optional<sync::CancellationToken> interrupt) {
  std::lock_guard lock(mutex_);
  return join_locked(Joined{std::move(cancel), std::move(interrupt), true});
}

// Needs `mutex_` held. Closing is tested before the limit, so a closed and full project answers
// `closing`. With 64 background jobs a 65th is refused, while a plain `join` still gets in.
std::expected<ProjectJobs::Member, ProjectJobs::Refusal> ProjectJobs::join_locked(Joined joined) {
  if (closed_) return std::unexpected(Refusal::closing);
  if (joined.background && background_ >= kMaxBackgroundJobs) return std::unexpected(Refusal::full);
  const std::uint64_t key = next_key_++;
  background_ += joined.background;
  joined_.emplace(key, std::move(joined));
  return Member(shared_from_this(), key);
}

void ProjectJobs::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void ProjectJobs::cancel_all() {
  std::vector<sync::CancellationToken> interrupts;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, joined] : joined_) {
      if (joined.cancel) joined.cancel->store(true, std::memory_order_relaxed);
      if (joined.interrupt) interrupts.push_back(*joined.interrupt);
    }
  }
  // The tokens' callbacks (ending a request's wait) run outside the lock:
  // a job that ends at once leaves the list, which takes it.
  for (const sync::CancellationToken& interrupt : interrupts) interrupt.cancel();
}

void ProjectJobs::wait_until_none() {
  std::unique_lock lock(mutex_);
  left_.wait(lock, [&] { return joined_.empty(); });
}

bool ProjectJobs::accepting() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

std::size_t ProjectJobs::background_count() const {
  std::lock_guard lock(mutex_);
  return background_;
}

void ProjectJobs::leave(std::uint64_t key) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = joined_.find(key); it != joined_.end()) {
      background_ -= it->second.background;
      joined_.erase(it);
    }
  }
  // The `Member` being destroyed still owns a share of this object, so `left_` outlives the call
  // even if the waiter returns first.
  left_.notify_all();
}

}  // namespace velumi::app
