#include "base/sync/worker_pool.h"

#include <algorithm>
#include <system_error>

#include "base/cpu/allowed_cpus.h"
#include "base/log/log.h"

namespace velumi::sync {

std::size_t WorkerPool::default_worker_count() {
  // More workers than CPUs to run them only take turns; the whole machine's
  // count stands in when the allowed one is unknown.
  const std::size_t allowed = cpu::allowed_cpu_count();
  return allowed != 0 ? allowed : std::max(1u, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : options_(options) {
  std::size_t count = options_.workers == 0 ? default_worker_count() : options_.workers;
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { worker_loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
  }
  work_ready_.notify_all();
  blocking_ready_.notify_all();

  // Workers leave once their queue is empty, blocking threads once theirs is.
  for (auto& worker : workers_) worker.join();
  std::vector<std::thread> exited;
  {
    std::unique_lock lock(mutex_);
    blocking_exited_.wait(lock, [&] { return blocking_threads_.empty(); });
    exited = std::move(exited_);
    threads_stopped_ = true;
  }
  for (auto& thread : exited) thread.join();

  // A blocking task may have spawned a task after the workers had left.
  run_leftovers();
}

std::size_t WorkerPool::blocking_thread_count() const {
  std::lock_guard lock(mutex_);
  return blocking_threads_.size();
}

void WorkerPool::enqueue(Task task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  work_ready_.notify_one();
}

void WorkerPool::enqueue_blocking(Task task) {
  std::vector<std::thread> exited;
  Task orphan;
  {
    std::lock_guard lock(mutex_);
    blocking_queue_.push_back(std::move(task));
    if (threads_stopped_) return;  // run_leftovers picks it up
    if (idle_blocking_ > 0) {
      --idle_blocking_;
      ++blocking_wakeups_;
      blocking_ready_.notify_one();
    } else if (blocking_threads_.size() < options_.max_blocking && !start_blocking_thread() &&
               blocking_threads_.empty()) {
      // No thread could be started and none exists to take the task later:
      // run it here rather than leave its joiner waiting forever.
      orphan = std::move(blocking_queue_.back());
      blocking_queue_.pop_back();
    }
    // Otherwise every blocking thread is busy; the first to finish takes it.
    exited.swap(exited_);
  }
  for (auto& thread : exited) thread.join();
  if (orphan) orphan();
}

bool WorkerPool::start_blocking_thread() {
  try {
    std::thread thread([this] { blocking_loop(); });
    auto id = thread.get_id();
    blocking_threads_.emplace(id, std::move(thread));
    return true;
  } catch (const std::system_error& e) {
    log::warn("velumi_base::sync", "failed to start a blocking thread", {{"error", e.what()}});
    return false;
  }
}

void WorkerPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return shutting_down_ || !queue_.empty(); });
    if (queue_.empty()) return;  // shutting down, nothing left
    {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
    }  // the task dies unlocked too: its captures may take locks of their own
    lock.lock();
  }
}

void WorkerPool::blocking_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!blocking_queue_.empty()) {
      {
        Task task = std::move(blocking_queue_.front());
        blocking_queue_.pop_front();
        lock.unlock();
        task();
      }
      lock.lock();
      continue;
    }
    if (shutting_down_) break;

    ++idle_blocking_;
    blocking_ready_.wait_for(lock, options_.blocking_keep_alive,
                             [&] { return blocking_wakeups_ > 0 || shutting_down_; });
    if (blocking_wakeups_ > 0) {
      --blocking_wakeups_;  // claimed by a spawn, which already counted us busy
      continue;
    }
    --idle_blocking_;
    if (shutting_down_ || !blocking_queue_.empty()) continue;
    break;  // idle for the whole keep-alive
  }
  // Hand our own thread object over for joining; we cannot join ourselves.
  auto self = blocking_threads_.extract(std::this_thread::get_id());
  exited_.push_back(std::move(self.mapped()));
  blocking_exited_.notify_all();
}

void WorkerPool::run_leftovers() {
  std::unique_lock lock(mutex_);
  while (!queue_.empty() || !blocking_queue_.empty()) {
    auto& queue = queue_.empty() ? blocking_queue_ : queue_;
    Task task = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace velumi::sync
