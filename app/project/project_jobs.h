#pragma once
// The background jobs working on one project (pipeline runs, image
// generation). A job joins before it starts and leaves once it has let go of
// the project; closing the project stops new jobs from joining and waits for
// the ones that joined, so the close compacts their results and the project's
// lock is free when it returns. Deleting cancels them first.
//
//   auto member = project->jobs().join(cancel);     // none: the project is closing
//   … the job runs, then drops its project handle …
//   member.reset();                                 // the close may go on

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velumi::app {

class ProjectJobs : public std::enable_shared_from_this<ProjectJobs> {
 public:
  // A job's place in the list; leaving is its destruction.
  class Member {
   public:
    Member(Member&& other) noexcept;
    Member& operator=(Member&&) = delete;
    ~Member();

   private:
    friend class ProjectJobs;
    Member(std::shared_ptr<ProjectJobs> jobs, std::uint64_t key) : jobs_(std::move(jobs)), key_(key) {}
    std::shared_ptr<ProjectJobs> jobs_;
    std::uint64_t key_ = 0;
  };

  static std::shared_ptr<ProjectJobs> make() { return std::shared_ptr<ProjectJobs>(new ProjectJobs()); }

  // Joins the job whose cancel flag is `cancel`; none once the project is
  // closing.
  std::optional<Member> join(std::shared_ptr<std::atomic<bool>> cancel);
  // No job joins from now on.
  void close();
  // Sets the cancel flag of every job still on the list.
  void cancel_all();
  // Returns once every job has left.
  void wait_until_none();
  // Whether a job may still join (the project is not closing).
  bool accepting() const;

 private:
  ProjectJobs() = default;
  void leave(std::uint64_t key);

  mutable std::mutex mutex_;
  std::condition_variable left_;
  bool closed_ = false;
  std::uint64_t next_key_ = 0;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> cancels_;
};

}  // namespace velumi::app
