// The recognisers' linear layers at their working sizes, computed as a
// matrix product (`Linear::forward`, the BLAS library) and as a 1 × 1
// convolution over the positions (`Linear::forward_positions`, the
// convolution library), one run of each in turn so that both see the same
// load; counters: both medians and the median per-pair ratio
// (`positions_over_matmul`, below 1 where the convolution is faster). This
// decides which layers the networks run as convolutions.
//
//   OMP_NUM_THREADS=2 taskset -c 2,3 build/bench/linear_layers_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "bench/versus_pytorch.h"
#include "ml/common/layers/linear.h"

namespace {

using velumi::bench::median_of;

struct LayerShape {
  const char* name;
  std::int64_t batch, positions, in, out;
};

// Batch × positions rows of `in` values into `out`.
constexpr LayerShape kShapes[] = {
    // Manga recogniser, ViT-base encoder on 8 crops (197 positions).
    {"manga encoder attention 768>768", 8, 197, 768, 768},
    {"manga encoder intermediate 768>3072", 8, 197, 768, 3072},
    {"manga encoder output 3072>768", 8, 197, 3072, 768},
    // Its decoder's cross-attention keys over the encoder's states, then
    // one step at 10 tokens, then the word head on each row's last token.
    {"manga decoder cross keys 768>768", 8, 197, 768, 768},
    {"manga decoder step 768>768", 8, 10, 768, 768},
    {"manga decoder step intermediate 768>3072", 8, 10, 768, 3072},
    {"manga decoder step output 3072>768", 8, 10, 3072, 768},
    {"manga decoder head 768>6144", 8, 1, 768, 6144},
    // 48-pixel recogniser: the encoder on 16 strips of 128 positions, the
    // cross-attention keys, a beam step of 80 hypotheses at 16 tokens and
    // the token head.
    {"48px encoder attention 320>320", 16, 128, 320, 320},
    {"48px encoder feed-forward 320>2048", 16, 128, 320, 2048},
    {"48px encoder feed-forward 2048>320", 16, 128, 2048, 320},
    {"48px decoder own keys 320>320", 80, 16, 320, 320},
    {"48px decoder step 320>320", 80, 1, 320, 320},
    {"48px decoder step feed-forward 320>2048", 80, 1, 320, 2048},
    {"48px decoder step feed-forward 2048>320", 80, 1, 2048, 320},
    {"48px token head 320>6000", 80, 1, 320, 6000},
    // Font classifier heads on 20 crops.
    {"font residual head 2048>6162", 20, 1, 2048, 6162},
    {"font sequential head 4096>4096", 20, 1, 4096, 4096},
};

void linear_matmul_versus_positions(benchmark::State& state) {
  const LayerShape& shape = kShapes[state.range(0)];
  at::NoGradGuard no_grad;
  at::manual_seed(0);
  const velumi::ml::Linear layer{at::randn({shape.out, shape.in}) / 32, at::randn({shape.out})};
  const at::Tensor x = at::randn({shape.batch, shape.positions, shape.in});
  benchmark::DoNotOptimize(layer.forward(x));
  benchmark::DoNotOptimize(layer.forward_positions(x));
  auto ms = [](auto&& run) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> matmul, positions, ratio;
  for (auto _ : state) {
    const double a = ms([&] { return layer.forward(x); });
    const double b = ms([&] { return layer.forward_positions(x); });
    matmul.push_back(a);
    positions.push_back(b);
    ratio.push_back(b / a);
  }
  const double gflop = 2.0 * shape.batch * shape.positions * shape.in * shape.out / 1e9;
  state.counters["matmul_ms"] = median_of(matmul);
  state.counters["positions_ms"] = median_of(positions);
  state.counters["positions_over_matmul"] = median_of(ratio);
  state.counters["matmul_gflops"] = gflop / median_of(matmul) * 1e3;
  state.counters["threads"] = at::get_num_threads();
  state.SetLabel(shape.name);
}
BENCHMARK(linear_matmul_versus_positions)
    ->DenseRange(0, std::size(kShapes) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->UseRealTime();

}  // namespace
