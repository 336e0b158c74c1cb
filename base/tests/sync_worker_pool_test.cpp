#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cpu/allowed_cpus.h"
#include "base/sync/worker_pool.h"
#include "base/tests/one_cpu_thread.h"
#include "base/tests/sync_test_support.h"

namespace velumi::sync {
namespace {

using namespace std::chrono_literals;

WorkerPool::Options small_pool(std::size_t workers = 2) {
  WorkerPool::Options options;
  options.workers = workers;
  return options;
}

TEST(WorkerPool, JoinYieldsEachTasksResult) {
  WorkerPool pool(small_pool());
  EXPECT_EQ(pool.worker_count(), 2u);
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < 50; ++i) handles.push_back(i % 2 ? pool.spawn([i] { return i * i; })
                                                       : pool.spawn_blocking([i] { return i * i; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(handles[i].join(), i * i);

  std::atomic<bool> ran = false;
  auto done = pool.spawn([&] { ran = true; });
  EXPECT_TRUE(done.join());
  EXPECT_TRUE(ran);

  auto boxed = pool.spawn([] { return std::make_unique<std::string>("moved"); });
  EXPECT_EQ(**boxed.join(), "moved");
}

// A pool given no worker count has one per CPU this process may use, not
// one per CPU of the machine: made where one CPU is allowed, it has one.
TEST(WorkerPool, ByDefaultItHasAWorkerPerAllowedCpu) {
  EXPECT_EQ(WorkerPool().worker_count(), cpu::allowed_cpu_count());
  EXPECT_EQ(WorkerPool::default_worker_count(), cpu::allowed_cpu_count());

  std::size_t workers = 0;
  ASSERT_TRUE(velumi::testing::on_one_allowed_cpu([&] { workers = WorkerPool().worker_count(); }));
  EXPECT_EQ(workers, 1u);
}

TEST(WorkerPool, AnEscapingExceptionBecomesTheHandlesError) {
  WorkerPool pool(small_pool(1));
  struct Row {
    const char* name;
    std::function<JoinHandle<int>()> spawn;
    std::string error;
  } rows[] = {
      {"spawn, std exception", [&] { return pool.spawn([]() -> int { throw std::runtime_error("model file is truncated"); }); },
       "failed to run task: model file is truncated"},
      {"spawn_blocking, std exception",
       [&] { return pool.spawn_blocking([]() -> int { throw std::logic_error("bad state"); }); },
       "failed to run task: bad state"},
      {"spawn, non-std exception", [&] { return pool.spawn([]() -> int { throw 42; }); },
       "failed to run task: unknown exception"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = row.spawn().join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), row.error);
  }
  // The worker that ran them is still serving.
  EXPECT_EQ(pool.spawn([] { return 1; }).join(), 1);
}

// Blocking tasks get threads of their own: sixteen tasks that can only
// finish together all run at once on a pool of two workers.
TEST(WorkerPool, BlockingTasksBeyondTheWorkerCountRunConcurrently) {
  constexpr int kTasks = 16;
  WorkerPool pool(small_pool(2));
  testing::Arrivals arrived;
  std::vector<JoinHandle<bool>> handles;
  for (int i = 0; i < kTasks; ++i) handles.push_back(pool.spawn_blocking([&] {
    arrived.arrive();
    return arrived.wait_for(kTasks);  // a latch that gives up instead of hanging
  }));
  for (auto& h : handles) EXPECT_EQ(h.join(), true);
  EXPECT_GE(pool.blocking_thread_count(), size_t(kTasks));
}

TEST(WorkerPool, BlockingThreadsStayWithinTheLimitAndRetireWhenIdle) {
  WorkerPool::Options options = small_pool(1);
  options.max_blocking = 3;
  options.blocking_keep_alive = 1ms;
  WorkerPool pool(options);
  std::atomic<int> running = 0, most = 0;
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 12; ++i) handles.push_back(pool.spawn_blocking([&] {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    --running;
  }));
  for (auto& h : handles) EXPECT_TRUE(h.join());
  EXPECT_LE(most, 3);
  EXPECT_TRUE(testing::eventually([&] { return pool.blocking_thread_count() == 0; }));
  EXPECT_EQ(pool.spawn_blocking([] { return 5; }).join(), 5);  // a new thread serves again
}

TEST(WorkerPool, HandleReportsFinishingAndHandsTheResultOverOnce) {
  WorkerPool pool(small_pool());
  testing::Gate gate;
  auto handle = pool.spawn([&] { return gate.wait(); });
  EXPECT_FALSE(handle.is_finished());
  EXPECT_FALSE(handle.wait_for(1ms));
  gate.open();
  EXPECT_TRUE(handle.wait_for(testing::kPatience));
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(handle.join(), true);
  EXPECT_TRUE(handle.is_finished());
  auto again = handle.join();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "failed to join task: its result was already taken");

  JoinHandle<int> empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_FALSE(empty.is_finished());
  EXPECT_FALSE(empty.join());
}

// Dropping handles detaches their tasks; destroying the pool still runs
// every task queued by then, including one spawned by a blocking task while
// the pool shuts down.
TEST(WorkerPool, DetachedAndQueuedTasksRunBeforeThePoolIsGone) {
  std::atomic<int> ran = 0;
  testing::Gate gate;
  {
    WorkerPool pool(small_pool(1));
    pool.spawn([&] { gate.wait(); });  // holds the only worker
    for (int i = 0; i < 20; ++i) pool.spawn([&] { ++ran; });
    pool.spawn_blocking([&] {
      gate.wait();
      pool.spawn([&] { ++ran; });
      pool.spawn_blocking([&] { ++ran; });
    });
    gate.open();
  }
  EXPECT_EQ(ran, 22);
}

}  // namespace
}  // namespace velumi::sync
