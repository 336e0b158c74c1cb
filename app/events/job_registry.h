#pragma once
// The job registry: operation identifier → `JobSummary`, shared by the API
// server and the application object, listed in the order the jobs started
// (by GET "/operations" and every event stream's opening snapshot).
//
// Running jobs are always kept. Finished ones are kept up to a number: when
// one more finishes, the one that finished longest ago is forgotten, so the
// listing and the snapshot stay small however many jobs a session runs.
//
//   JobRegistry jobs;                          // keeps the newest 256 finished
//   jobs.insert(id, {id, "pipeline", JobStatus::running, {}});
//   jobs.insert(id, {id, "pipeline", JobStatus::completed, {}});  // may forget an old one

#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/events/app_event.h"

namespace velumi::app {

class JobRegistry {
 public:
  static constexpr std::size_t kKeptFinished = 256;

  explicit JobRegistry(std::size_t kept_finished = kKeptFinished) : kept_finished_(kept_finished) {}

  // Inserts, or replaces the summary of a known job in place.
  void insert(const std::string& id, JobSummary summary);
  // Inserts only when `id` is not listed; false (and nothing changed) otherwise.
  bool insert_new(const std::string& id, JobSummary summary);
  std::optional<JobSummary> get(const std::string& id) const;
  // Every listed job, in start order.
  std::vector<std::pair<std::string, JobSummary>> entries() const;
  std::size_t size() const;

 private:
  using Entry = std::pair<std::string, JobSummary>;

  void add_locked(const std::string& id, JobSummary summary);
  // Counts a job that has just finished and forgets the oldest finished
  // ones beyond the number kept.
  void finished_locked(const std::string& id);

  const std::size_t kept_finished_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::deque<std::string> finish_order_;  // oldest first
};

}  // namespace velumi::app
