// Throughput of the concurrency kit's hot paths: handing values through a
// bounded channel, fanning events out through a broadcast, spawning tasks.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "base/sync/broadcast.h"
#include "base/sync/channel.h"
#include "base/sync/worker_pool.h"

namespace velumi::sync {
namespace {

// One producer, one consumer, through a channel of the given capacity.
void BM_ChannelHandOff(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  constexpr int kBatch = 10'000;
  for (auto _ : state) {
    Channel<int> channel(capacity);
    std::thread consumer([&] {
      while (channel.recv()) {
      }
    });
    for (int i = 0; i < kBatch; ++i) (void)channel.send(i);
    channel.close();
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ChannelHandOff)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// One sender, four subscribers each reading on its own thread, capacity 256
// (the event bus).
void BM_BroadcastFanOut(benchmark::State& state) {
  constexpr int kBatch = 10'000, kSubscribers = 4;
  for (auto _ : state) {
    Broadcast<int> bus(256);
    std::vector<std::thread> readers;
    for (int s = 0; s < kSubscribers; ++s)
      readers.emplace_back([sub = bus.subscribe()]() mutable {
        while (!std::holds_alternative<Closed>(sub.recv())) {
        }
      });
    for (int i = 0; i < kBatch; ++i) bus.send(i);
    bus.close();
    for (auto& r : readers) r.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BroadcastFanOut)->UseRealTime();

void BM_SpawnAndJoin(benchmark::State& state) {
  WorkerPool::Options options;
  options.workers = 4;
  WorkerPool pool(options);
  const bool blocking = state.range(0) != 0;
  for (auto _ : state) {
    auto handle = blocking ? pool.spawn_blocking([] { return 1; }) : pool.spawn([] { return 1; });
    benchmark::DoNotOptimize(handle.join());
  }
}
BENCHMARK(BM_SpawnAndJoin)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace velumi::sync
