#pragma once
// The background jobs working on one project (pipeline runs, image
// generation). A job joins before it starts and leaves once it has let go of
// the project; closing the project stops new jobs from joining and waits for
// the ones that joined, so the close compacts their results and the project's
// lock is free when it returns. Deleting cancels them first.
//
// Jobs that run in the background (nobody waits for their request) are
// bounded: past `kMaxBackgroundJobs` running or queued on one project, a
// new one is refused until one has ended. Requests that wait for their own
// work are bounded by their connections instead.
//
//   auto member = project->jobs().join(cancel);     // none: the project is closing
//   … the job runs, then drops its project handle …
//   member.reset();                                 // the close may go on

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sync/cancellation_token.h"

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

  // Far more than a user starts at once (a recipe, the renders of the pages
  // just edited, an image generation), few enough that their listing and
  // their stop on close stay small.
  static constexpr std::size_t kMaxBackgroundJobs = 64;

  enum class Refusal : std::uint8_t { closing, full };

  static std::shared_ptr<ProjectJobs> make() { return std::shared_ptr<ProjectJobs>(new ProjectJobs()); }

  // Joins the job whose cancel flag is `cancel`; none once the project is
  // closing.
  std::optional<Member> join(std::shared_ptr<std::atomic<bool>> cancel);
  // Joins a background job; refused while the project is closing, or while
  // `kMaxBackgroundJobs` background jobs are on the list. A job whose work
  // waits on something slow (a request to an outside service) gives the
  // token that ends that wait, which `cancel_all` cancels with its flag.
  std::expected<Member, Refusal> join_background(std::shared_ptr<std::atomic<bool>> cancel,
                                                 std::optional<sync::CancellationToken> interrupt = std::nullopt);
  // No job joins from now on.
  void close();
  // Sets the cancel flag of every job still on the list, and cancels the
  // tokens of those that gave one: all of them at once, so a close then
  // waits about as long as the slowest job takes to stop.
  void cancel_all();
  // Returns once every job has left.
  void wait_until_none();
  // Whether a job may still join (the project is not closing).
  bool accepting() const;
  // Background jobs on the list now.
  std::size_t background_count() const;

 private:
  struct Joined {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::optional<sync::CancellationToken> interrupt;
    bool background = false;
  };

  ProjectJobs() = default;
  std::expected<Member, Refusal> join_locked(Joined joined);
  void leave(std::uint64_t key);

  mutable std::mutex mutex_;
  std::condition_variable left_;
  bool closed_ = false;
  std::uint64_t next_key_ = 0;
  std::size_t background_ = 0;
  std::map<std::uint64_t, Joined> joined_;
};

}  // namespace velumi::app
