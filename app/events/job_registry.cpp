/*
 * Keeps job summaries in a list in start order, with a map from id to list position for lookup and
 * a queue of ids in finish order that decides what to forget. Both inserts add an unknown id
 * through add_locked, and finished_locked trims the queue as jobs finish. One mutex guards all
 * three, and the methods ending in _locked expect the caller to hold it.
 */
#include "app/events/job_registry.h"

namespace velumi::app {

void JobRegistry::insert(const std::string& id, JobSummary summary) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(id);
  if (it == index_.end()) return add_locked(id, std::move(summary));
  // Read before the summary is overwritten: only a change from running to another status counts as
  // a finish, so repeating a final summary does not queue the id again.
  const bool was_running = it->second->second.status == JobStatus::running;
  it->second->second = std::move(summary);
  if (was_running && it->second->second.status != JobStatus::running) finished_locked(id);
}

bool JobRegistry::insert_new(const std::string& id, JobSummary summary) {
  std::lock_guard lock(mutex_);
  if (index_.contains(id)) return false;
  add_locked(id, std::move(summary));
  return true;
}

std::optional<JobSummary> JobRegistry::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second->second;
}

std::vector<std::pair<std::string, JobSummary>> JobRegistry::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::size_t JobRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void JobRegistry::add_locked(const std::string& id, JobSummary summary) {
  const bool finished = summary.status != JobStatus::running;
  entries_.emplace_back(id, std::move(summary));
  index_.emplace(id, std::prev(entries_.end()));
  if (finished) finished_locked(id);
}

void JobRegistry::finished_locked(const std::string& id) {
  finish_order_.push_back(id);
  // With 2 kept and a, b, c finishing in turn, c makes the queue 3 long and a is dropped. With 0
  // kept, a job is dropped as soon as it finishes.
  while (finish_order_.size() > kept_finished_) {
    auto it = index_.find(finish_order_.front());
    finish_order_.pop_front();
    // A running job stays, should a summary ever have gone back to running.
    if (it == index_.end() || it->second->second.status == JobStatus::running) continue;
    entries_.erase(it->second);
    index_.erase(it);
  }
}

}  // namespace velumi::app
