// Inpainting networks next to PyTorch eager on the same synthetic weights and
// thread count (ml/tests/ref/lama_ref.py and aot_ref.py --bench, one of their
// runs between two of ours): the LaMa generator at its published widths on
// 512² and 1280² crops, the AOT generator (base 32, 8 blocks, rates 2, 4, 8,
// 16) on 512². Then a whole 1600 × 2400 page with 30 text blocks through
// LaMa's page inference: windows, network runs, balloon fills, peak memory.
//
//   OMP_NUM_THREADS=2 build/bench/inpainting_bench
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <memory>
#include <string>

#include "base/log/log.h"
#include "bench/versus_pytorch.h"
#include "ml/aot_inpainting/aot_model.h"
#include "ml/aot_inpainting/testing/synthetic_aot.h"
#include "ml/common/weights/weight_store.h"
#include "ml/lama/lama_inference.h"
#include "ml/lama/lama_model.h"
#include "ml/lama/testing/synthetic_lama.h"

namespace {

using namespace velumi;

constexpr int kThreads = 2;

[[noreturn]] void die(const Error& error) {
  std::fprintf(stderr, "benchmark setup failed: %s\n", error.to_string().c_str());
  std::abort();
}

template <class T>
T value_or_die(Result<T> r) {
  if (!r) die(r.error());
  return std::move(*r);
}

const ml::aot_inpainting::AotInpaintingConfig kAotConfig{.model_type = "manga-image-translator-aot",
                                                         .input_channels = 4,
                                                         .output_channels = 3,
                                                         .base_channels = 32,
                                                         .num_blocks = 8,
                                                         .dilation_rates = {2, 4, 8, 16},
                                                         .pad_multiple = 8,
                                                         .default_max_side = 1024};

struct Models {
  std::unique_ptr<ml::testing::TempHfCache> cache;
  std::string lama_path, aot_path;
  std::shared_ptr<const ml::lama::LamaModel> lama;
  std::unique_ptr<ml::aot_inpainting::AotInpaintingModel> aot;
};

Models& models() {
  static Models m = [] {
    at::set_num_threads(kThreads);
    Models made;
    made.cache = std::make_unique<ml::testing::TempHfCache>(value_or_die(ml::testing::TempHfCache::create()));
    made.lama_path = value_or_die(ml::lama::testing::add_synthetic_lama(*made.cache, {}, 7)).string();
    made.aot_path = value_or_die(ml::aot_inpainting::testing::add_synthetic_aot(*made.cache, kAotConfig, 7)).string();
    made.lama = value_or_die(ml::lama::load_lama_file(made.lama_path, ml::ComputeDevice::cpu(), {}));
    auto store = value_or_die(ml::WeightStore::open_safetensors(made.aot_path, ml::DType::f32, ml::ComputeDevice::cpu()));
    made.aot = std::make_unique<ml::aot_inpainting::AotInpaintingModel>(
        value_or_die(ml::aot_inpainting::AotInpaintingModel::load(store, kAotConfig)));
    return made;
  }();
  return m;
}

std::string reference(const char* script, const std::string& args) {
  return std::string("/usr/bin/python3 '") + VELUMI_SOURCE_DIR + "/ml/tests/ref/" + script + "' --bench " + args;
}

void BM_LamaForward(benchmark::State& state) {
  Models& m = models();
  const std::int64_t side = state.range(0);
  at::manual_seed(0);
  const at::Tensor image = at::rand({1, 3, side, side});
  const at::Tensor mask = (at::rand({1, 1, side, side}) > 0.7).to(at::kFloat);
  bench::versus_pytorch(
      state, [&] { benchmark::DoNotOptimize(m.lama->forward(image, mask)); },
      reference("lama_ref.py", m.lama_path + " 64 18 " + std::to_string(side) + " " + std::to_string(side) + " " +
                                   std::to_string(kThreads)));
}
BENCHMARK(BM_LamaForward)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// One pair of runs: a 1280² forward takes minutes on a loaded machine.
BENCHMARK(BM_LamaForward)->Arg(1280)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_AotForward(benchmark::State& state) {
  Models& m = models();
  const std::int64_t side = state.range(0);
  at::manual_seed(0);
  const at::Tensor mask = (at::rand({1, 1, side, side}) > 0.7).to(at::kFloat);
  const at::Tensor image = (at::rand({1, 3, side, side}) * 2 - 1) * (1 - mask);
  bench::versus_pytorch(
      state, [&] { benchmark::DoNotOptimize(m.aot->forward(image, mask)); },
      reference("aot_ref.py", m.aot_path + " 32 8 2,4,8,16 " + std::to_string(side) + " " + std::to_string(side) +
                                  " " + std::to_string(kThreads)));
}
BENCHMARK(BM_AotForward)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Counts the strategy's windows, network runs (and their forward time) and
// balloon fast-path tries of one page.
class CountingSink final : public log::Sink {
 public:
  void write(const log::Record& r) override {
    if (r.message == "inference_model") ++runs;
    if (r.message == "forward")
      for (const auto& f : r.fields)
        if (f.key == "elapsed_ms") forward_ms += std::stod(f.value);
    if (r.message == "lama bubble fill fast path") ++fills;
    if (r.message == "inpaint crop strategy: caller-supplied crop windows")
      for (const auto& f : r.fields)
        if (f.key == "count") windows = std::stoi(f.value);
  }
  int runs = 0, fills = 0, windows = 0;
  double forward_ms = 0;
};

void BM_LamaPage(benchmark::State& state) {
  Models& m = models();
  const std::uint32_t w = 1600, h = 2400;
  image::DecodedImage page{w, h, image::kRgb8, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 4099) % 256);
  image::DecodedImage mask{w, h, image::kGrey8, std::vector<std::uint8_t>(std::size_t(w) * h, 0)};
  image::DecodedImage labels = mask;
  std::vector<ml::TextBlock> blocks;
  for (int i = 0; i < 30; ++i) {
    ml::TextBlock b;
    b.x = static_cast<float>(60 + (i % 5) * 300), b.y = static_cast<float>(60 + (i / 5) * 380);
    b.width = 120, b.height = 200;
    blocks.push_back(b);
    // Letter strokes inside the block; every other block sits in a balloon.
    for (std::uint32_t y = std::uint32_t(b.y) + 10; y < std::uint32_t(b.y + b.height) - 10; ++y)
      for (std::uint32_t x = std::uint32_t(b.x) + 10; x < std::uint32_t(b.x + b.width) - 10; ++x) {
        if ((x / 6 + y / 9) % 3 == 0) mask.pixels[std::size_t(y) * w + x] = 255;
        if (i % 2 == 0) labels.pixels[std::size_t(y) * w + x] = static_cast<std::uint8_t>(1 + i / 2);
      }
  }
  auto sink = std::make_shared<CountingSink>();
  log::SinkGuard guard(sink);
  log::set_stderr_enabled(false);
  log::set_filter("info,velumi_ml::lama=debug,velumi_ml::inpainting=debug");
  for (auto _ : state) {
    sink->runs = sink->fills = sink->windows = 0;
    sink->forward_ms = 0;
    benchmark::DoNotOptimize(value_or_die(ml::lama::inference_with_blocks(*m.lama, page, mask, labels, blocks)));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["windows"] = sink->windows;
  state.counters["network_runs"] = sink->runs;
  state.counters["fast_path_tries"] = sink->fills;
  state.counters["forward_ms"] = sink->forward_ms;
  state.counters["peak_rss_mb"] = double(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_LamaPage)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
