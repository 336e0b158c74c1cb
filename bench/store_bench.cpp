// The store's costs: encoding and decoding a large scene snapshot (1,000
// pages of 100 nodes), and the latency of one logged apply, which is bound by
// the sync of the log file.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/store/history.h"
#include "app/store/scene_codec.h"
#include "app/tests/support/store_samples.h"

namespace {

using namespace velumi;
using namespace velumi::app::store;
namespace fs = std::filesystem;

const core::Scene& large_scene() {
  static const core::Scene scene = [] {
    samples::Random random(1);
    core::Scene s = samples::fixed_base_scene();
    for (int p = 0; p < 1000; ++p) {
      core::Page page = random.page(0);
      for (int n = 0; n < 100; ++n) {
        core::Node node = random.node();
        page.nodes.push_back(node.id, std::move(node));
      }
      s.pages.push_back(page.id, std::move(page));
    }
    return s;
  }();
  return scene;
}

void BM_EncodeSceneFile(benchmark::State& state) {
  const core::Scene& scene = large_scene();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = encode_scene_file(1, scene);
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["snapshot_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_EncodeSceneFile)->Unit(benchmark::kMillisecond);

// The decoded scene is freed outside the timing: freeing 100,000 nodes is
// the cost of dropping a scene, not of reading one.
void BM_DecodeSceneFile(benchmark::State& state) {
  const Bytes encoded = encode_scene_file(1, large_scene()).value();
  for (auto _ : state) {
    auto decoded = decode_scene_file(encoded);
    benchmark::DoNotOptimize(decoded);
    state.PauseTiming();
    decoded = std::unexpected(CodecError{});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(encoded.size()) * state.iterations());
}
BENCHMARK(BM_DecodeSceneFile)->Unit(benchmark::kMillisecond);

// Decode over encode throughput, each the median of interleaved rounds.
void BM_SnapshotDecodeOverEncode(benchmark::State& state) {
  const core::Scene& scene = large_scene();
  const Bytes encoded = encode_scene_file(1, scene).value();
  std::vector<double> encode_ms, decode_ms;
  auto ms_since = [](auto start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(encode_scene_file(1, scene));
      encode_ms.push_back(ms_since(start));
      start = std::chrono::steady_clock::now();
      auto decoded = decode_scene_file(encoded);
      decode_ms.push_back(ms_since(start));
      benchmark::DoNotOptimize(decoded);
    }
  }
  std::ranges::sort(encode_ms);
  std::ranges::sort(decode_ms);
  const double encode = encode_ms[encode_ms.size() / 2], decode = decode_ms[decode_ms.size() / 2];
  state.counters["encode_ms"] = encode;
  state.counters["decode_ms"] = decode;
  state.counters["decode_over_encode_throughput"] = encode / decode;
}
BENCHMARK(BM_SnapshotDecodeOverEncode)->Unit(benchmark::kMillisecond)->Iterations(3);

// One apply: the scene change, the frame encoded, written and synced.
void BM_HistoryApplyLatency(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("velumi-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    core::Scene scene = samples::fixed_base_scene();
    History history = History::open(dir / "history.log", 0).value();
    samples::ValidOpMaker maker(3);
    for (auto _ : state) {
      if (!history.apply(scene, maker.next(scene))) state.SkipWithError("apply failed");
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_HistoryApplyLatency)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
