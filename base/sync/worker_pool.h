#pragma once
// The task executor: a fixed set of workers for ordinary tasks and a
// growing pool of threads for blocking work.
//
// `spawn` queues a task for the workers (by default one per CPU this
// process may use, `cpu::allowed_cpu_count`). Those tasks may block
// briefly but must not wait on each other or hold a worker for long, or the
// workers run out. Work that blocks (file and network I/O, model inference,
// waiting on a channel) goes to `spawn_blocking`: each such task gets a
// thread of its own as long as fewer than `max_blocking` (512 by default)
// run; beyond that they queue. Idle blocking threads end after
// `blocking_keep_alive`.
//
// Both return a `JoinHandle` (see join_handle.h); an exception escaping a
// task becomes the handle's error. Dropping the handle detaches the task.
//
// Destroying the pool is an orderly shutdown: it runs every task already
// queued (and any that those tasks spawn) to the end, then joins all
// threads; tasks spawned by blocking tasks after the workers have left run
// on the destroying thread. So cancel the tokens of long-running tasks
// first: the destructor waits for them. Only the pool's own tasks may spawn
// while it is being destroyed, and none of them may destroy it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sync/join_handle.h"

namespace velumi::sync {

class WorkerPool {
 public:
  struct Options {
    std::size_t workers = 0;  // 0: default_worker_count()
    std::size_t max_blocking = 512;
    std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10);
  };

  template <class F>
  using TaskResult = std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>&>>;

  WorkerPool();
  explicit WorkerPool(Options options);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Runs `f()` on a worker.
  template <class F>
  JoinHandle<TaskResult<F>> spawn(F&& f) {
    return submit(std::forward<F>(f), Lane::worker);
  }

  // Runs `f()` on a blocking thread.
  template <class F>
  JoinHandle<TaskResult<F>> spawn_blocking(F&& f) {
    return submit(std::forward<F>(f), Lane::blocking);
  }

  std::size_t worker_count() const { return workers_.size(); }
  // The workers of a pool given none: one per CPU the calling thread may use.
  static std::size_t default_worker_count();
  // Blocking threads alive now, busy or idle.
  std::size_t blocking_thread_count() const;

 private:
  using Task = std::move_only_function<void()>;
  enum class Lane { worker, blocking };

  template <class F>
  JoinHandle<TaskResult<F>> submit(F&& f, Lane lane) {
    using T = TaskResult<F>;
    auto state = std::make_shared<detail::JoinState<T>>();
    Task task([state, fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
      // The task's captures die before the handle sees the outcome, so a
      // joiner never races with them.
      Result<T> outcome = [&] {
        auto job = std::move(fn);
        return detail::run_catching<T>(job);
      }();
      state->complete(std::move(outcome));
    });
    if (lane == Lane::worker)
      enqueue(std::move(task));
    else
      enqueue_blocking(std::move(task));
    return JoinHandle<T>(std::move(state));
  }

  void enqueue(Task task);
  void enqueue_blocking(Task task);
  void worker_loop();
  void blocking_loop();
  bool start_blocking_thread();  // with mutex_ held
  void run_leftovers();

  const Options options_;
  std::vector<std::thread> workers_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;      // queue_ got a task, or shutdown
  std::condition_variable blocking_ready_;  // a wakeup for an idle blocking thread, or shutdown
  std::condition_variable blocking_exited_;
  std::deque<Task> queue_;
  std::deque<Task> blocking_queue_;
  std::unordered_map<std::thread::id, std::thread> blocking_threads_;
  std::vector<std::thread> exited_;  // blocking threads that ended, not yet joined
  std::size_t idle_blocking_ = 0;    // idle blocking threads not yet claimed by a task
  std::size_t blocking_wakeups_ = 0; // claims not yet picked up by an idle thread
  bool shutting_down_ = false;
  bool threads_stopped_ = false;     // the destructor runs what is left itself
};

}  // namespace velumi::sync
