// The weight store on a 500 MB safetensors file: open it (memory-mapped) and
// fetch every tensor as F32 on the CPU, the way a network load does.
//
//   F32 stored: fetches are views of the mapping (no copy); with `touch` each
//     tensor is also summed, which pages the whole file in once.
//   F16 stored: every fetch converts, so the F32 tensors are new memory while
//     the mapping stays shared with the page cache.
//
// Counters: peak_rss_mb (the process's peak resident set, from getrusage) and
// rss_mb (resident set after the last fetch, tensors still held). Run one
// benchmark per process for a meaningful peak:
//   weights_bench --benchmark_filter='F32/touch:1/threads:0'
// The files are written to /tmp once and reused; they are hot in the page
// cache, so the figures exclude disk reads.

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include "ml/common/device/compute_device.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/weights/weight_store.h"

namespace {

using velumi::ml::ComputeDevice;
using velumi::ml::DType;
using velumi::ml::WeightStore;
using velumi::ml::testing::TensorLayout;

constexpr std::uint64_t kFileBytes = 500ull * 1000 * 1000;
constexpr std::int64_t kTensorElements = 1 << 20;

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1e3;
}

std::vector<TensorLayout> layouts(DType dtype) {
  std::uint64_t per_tensor = static_cast<std::uint64_t>(kTensorElements) * (dtype == DType::f32 ? 4 : 2);
  std::vector<TensorLayout> tensors;
  for (std::uint64_t i = 0; i < kFileBytes / per_tensor; ++i)
    tensors.push_back({fmt::format("model.layers.{}.weight", i), dtype, {kTensorElements / 1024, 1024}});
  return tensors;
}

// Writes the file tensor by tensor, so the writer never holds it whole.
std::filesystem::path bench_file(DType dtype) {
  std::filesystem::path path = fmt::format("/tmp/velumi-weights-bench-{}.safetensors", velumi::ml::dtype_name(dtype));
  auto tensors = layouts(dtype);
  std::vector<std::uint8_t> header = velumi::ml::testing::safetensors_header_bytes(tensors);
  std::uint64_t expected = header.size() + tensors.size() * kTensorElements * (dtype == DType::f32 ? 4 : 2);
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == expected) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    at::Tensor values = at::full({kTensorElements}, static_cast<double>(i % 7) * 0.25, at::kFloat);
    auto bytes = velumi::ml::testing::tensor_bytes("x", values, dtype);
    out.write(reinterpret_cast<const char*>(bytes.data.data()), static_cast<std::streamsize>(bytes.data.size()));
  }
  return path;
}

void fetch_all(benchmark::State& state, DType stored) {
  at::NoGradGuard no_grad;
  auto path = bench_file(stored);
  bool touch = state.range(0) != 0;
  // On a busy machine the tensor engine's thread pool can cost more than the
  // conversions it splits; threads:1 shows the single-thread figure.
  if (state.range(1) > 0) at::set_num_threads(static_cast<int>(state.range(1)));
  std::vector<at::Tensor> kept;
  for (auto _ : state) {
    kept.clear();
    auto store = WeightStore::open_safetensors(path, DType::f32, ComputeDevice::cpu());
    if (!store) {
      state.SkipWithError(store.error().to_string().c_str());
      return;
    }
    double sum = 0;
    for (const auto& name : store->backend().names()) {
      auto tensor = store->get(name, {kTensorElements / 1024, 1024});
      if (!tensor) {
        state.SkipWithError(tensor.error().to_string().c_str());
        return;
      }
      if (touch) sum += tensor->sum().item<double>();
      kept.push_back(std::move(*tensor));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["rss_mb"] = rss_mb();
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["tensors"] = static_cast<double>(kept.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_FetchAllAsF32_F32(benchmark::State& state) { fetch_all(state, DType::f32); }
void BM_FetchAllAsF32_F16(benchmark::State& state) { fetch_all(state, DType::f16); }

BENCHMARK(BM_FetchAllAsF32_F32)
    ->ArgNames({"touch", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchAllAsF32_F16)
    ->ArgNames({"touch", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
