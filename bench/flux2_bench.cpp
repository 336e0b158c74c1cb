// The generative inpainting's building blocks against their references in
// the same process or interleaved with them:
//
// - BM_QuantLinearQ4K: the panel-wise quantised product of a Q4_K
//   [9216 × 3072] matrix (the transformer's fused attention projection) over
//   221 and 954 token rows, against expanding the whole matrix to F32 and
//   calling at::matmul, run by run; also the dense F32 product alone and the
//   scratch the panels take.
// - BM_Flux2VaeEncode / BM_Flux2VaeDecode: the autoencoder on its real channel
//   plan with random weights on a 272 × 208 crop, against the same network in
//   PyTorch eager (ml/tests/ref/flux2_vae_ref.py) with the same threads.
//
//   build/bench/flux2_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/versus_pytorch.h"
#include "ml/common/quant/quant_linear.h"
#include "ml/common/testing/quant_blocks.h"
#include "ml/common/testing/recording_weights.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/flux2_klein/vae.h"

namespace velumi {
namespace {

// Passed both to ATen and on the PyTorch command line, so the two sides stay equal.
constexpr int kThreads = 4;

// Unwraps a result by moving its value out, or prints the error and aborts. For a void result only
// the check remains, so setup steps without a value can use it too.
template <class T>
T value_or_die(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Our product goes first in each round, then the two references, so the medians come from runs
// spread over the same period.
void BM_QuantLinearQ4K(benchmark::State& state) {
  at::set_num_threads(kThreads);
  at::NoGradGuard no_grad;
  // Static, so the matrix, its quantised layer and its dense copy are built once and shared by
  // both row counts.
  static const ml::SharedQuantTensor weight = ml::testing::random_quant_matrix(12, 9216, 3072, 7);
  static const ml::QuantLinear linear = value_or_die(ml::QuantLinear::build(weight, ml::ComputeDevice::cpu()));
  static const at::Tensor dense = value_or_die(ml::expand_to_f32(*weight, ml::ComputeDevice::cpu()));
  const at::Tensor x = at::randn({state.range(0), 3072});
  auto ours = [&] { return value_or_die(linear.forward(x)); };
  // The expansion is inside the lambda and is therefore paid on each call: 9216 × 3072 floats, 108
  // MiB. The transpose lets [rows × 3072] times [3072 × 9216] give [rows × 9216].
  auto reference = [&] { return at::matmul(x, value_or_die(ml::expand_to_f32(*weight, ml::ComputeDevice::cpu())).t()); };
  // One unrecorded call of each keeps first-use costs out of the medians.
  ours();
  reference();
  std::vector<double> ours_ms, reference_ms, dense_ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ours());
    ours_ms.push_back(ms_since(start));
    // The benchmark's own time covers our product only; the references are timed by the explicit
    // clock while it is paused.
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(reference());
    reference_ms.push_back(ms_since(start));
    start = std::chrono::steady_clock::now();
    // The matrix is already expanded here, so this shows the multiplication without the cost of
    // dequantising.
    benchmark::DoNotOptimize(at::matmul(x, dense.t()));
    dense_ms.push_back(ms_since(start));
    state.ResumeTiming();
  }
  const double ours_median = bench::median_of(ours_ms), reference_median = bench::median_of(reference_ms);
  state.counters["ours_median_ms"] = ours_median;
  state.counters["dequant_matmul_ms"] = reference_median;
  // Below 1 means the panel-wise product is faster: 50 ms against 200 ms gives 0.25.
  state.counters["ours_over_dequant_matmul"] = ours_median / reference_median;
  state.counters["dense_f32_ms"] = bench::median_of(dense_ms);
  state.counters["scratch_kib"] = static_cast<double>(linear.scratch_bytes()) / 1024.0;
}
BENCHMARK(BM_QuantLinearQ4K)->Arg(221)->Arg(954)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

// The weights file at path lies in the cache's directory, so the cache is kept as long as the path
// is handed to PyTorch.
struct VaeFixture {
  std::unique_ptr<ml::testing::TempHfCache> cache;
  std::string path;
  std::unique_ptr<ml::flux2_klein::Flux2Vae> vae;
};

// Loads the network twice. The first load runs against a recording store just to learn which
// tensors and shapes it asks for; a file with those shapes is then written and loaded for real.
// The shapes thus follow the network's code and need no list here.
VaeFixture& vae_fixture() {
  static VaeFixture f = [] {
    VaeFixture made;
    auto recording = std::make_shared<ml::testing::RecordingWeights>();
    value_or_die(ml::flux2_klein::Flux2Vae::load(ml::WeightStore(recording, ml::DType::f32, ml::ComputeDevice::cpu())));
    made.cache = std::make_unique<ml::testing::TempHfCache>(value_or_die(ml::testing::TempHfCache::create()));
    std::filesystem::create_directories(made.cache->cache_dir());
    made.path = (made.cache->cache_dir() / "vae.safetensors").string();
    // The fixed seed is there to repeat the same weights from run to run, and PyTorch reads this
    // very file.
    value_or_die(ml::testing::write_synthetic_safetensors(made.path, recording->requested_shapes(), {.seed = 3, .scale = 0.05f}));
    made.vae = std::make_unique<ml::flux2_klein::Flux2Vae>(
        value_or_die(ml::flux2_klein::load_flux2_vae(made.path, ml::ComputeDevice::cpu(), ml::DType::f32)));
    return made;
  }();
  return f;
}

// Builds the shell command for the reference. The crop size and thread count in it must match the
// tensors and the setting used by the two benchmarks below, or the ratio compares different work.
std::string vae_reference(const std::string& weights, const char* mode) {
  return std::string("/usr/bin/python3 '") + VELUMI_SOURCE_DIR + "/ml/tests/ref/flux2_vae_ref.py' --bench '" + weights +
         "' 128,256,512,512 96,192,384,384 272 208 " + std::to_string(kThreads) + " " + mode;
}

void BM_Flux2VaeEncode(benchmark::State& state) {
  at::set_num_threads(kThreads);
  VaeFixture& f = vae_fixture();
  // Maps the uniform values from [0, 1) to [-1, 1).
  const at::Tensor image = at::rand({1, 3, 272, 208}) * 2 - 1;
  bench::versus_pytorch(
      state, [&] { benchmark::DoNotOptimize(value_or_die(f.vae->encode(image))); }, vae_reference(f.path, "encode"));
}
BENCHMARK(BM_Flux2VaeEncode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Flux2VaeDecode(benchmark::State& state) {
  at::set_num_threads(kThreads);
  VaeFixture& f = vae_fixture();
  // The latent of the same crop: 17 × 16 = 272 and 13 × 16 = 208. Changing the crop in the
  // reference command means changing this shape as well.
  const at::Tensor latent = at::randn({1, 128, 17, 13});
  bench::versus_pytorch(
      state, [&] { benchmark::DoNotOptimize(value_or_die(f.vae->decode(latent))); }, vae_reference(f.path, "decode"));
}
// Real time is reported because the work is spread over several threads, which the main thread's
// CPU time would not show.
BENCHMARK(BM_Flux2VaeDecode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace velumi
