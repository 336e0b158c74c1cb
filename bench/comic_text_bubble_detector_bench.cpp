// Comic text and bubble detector, default configuration with full-size
// synthetic weights: the network's forward at 640 × 640 next to the same
// forward in PyTorch eager (ml/tests/ref/rtdetr_ref.py --bench-forward) on
// the same files with the same thread count, runs alternating one by one;
// the detection of a whole 1200 × 1800 page over the bare forward, timed
// alternately in this process; and the time per tile of an 800 × 8000 page.
//
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4294967295:glibc.malloc.trim_threshold=4294967295 OMP_NUM_THREADS=2 build/bench/comic_text_bubble_detector_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "base/log/log.h"
#include "bench/versus_pytorch.h"
#include "ml/comic_text_bubble_detector/comic_text_bubble_detector.h"
#include "ml/comic_text_bubble_detector/model_files.h"
#include "ml/comic_text_bubble_detector/network.h"
#include "ml/comic_text_bubble_detector/testing/synthetic_detector.h"
#include "ml/common/testing/synthetic_weights.h"

namespace {

using namespace velumi;
using namespace velumi::ml;
namespace ctbd = ml::comic_text_bubble_detector;

[[noreturn]] void die(const Error& error) {
  std::fprintf(stderr, "benchmark setup failed: %s\n", error.to_string().c_str());
  std::abort();
}

struct Model {
  std::unique_ptr<testing::TempHfCache> cache;
  std::string config_path, weights_path;
  std::optional<ctbd::ComicTextBubbleDetector> detector;
};

Model& model() {
  static Model s = [] {
    Model made;
    made.cache = std::make_unique<testing::TempHfCache>(testing::TempHfCache::create().value());
    if (auto added = ctbd::testing::add_synthetic_detector_model(*made.cache, {}, {}, 3); !added) die(added.error());
    auto files = cached_hf_files(made.cache->cache_dir());
    made.config_path = files(ctbd::kRepository, ctbd::kConfigFile).value().string();
    made.weights_path = files(ctbd::kRepository, ctbd::kWeightsFile).value().string();
    auto detector = ctbd::ComicTextBubbleDetector::load(files, /*cpu_only=*/true);
    if (!detector) die(detector.error());
    made.detector.emplace(std::move(*detector));
    return made;
  }();
  return s;
}

image::DecodedImage page_of(std::uint32_t width, std::uint32_t height) {
  image::DecodedImage page{width, height, image::kRgb8, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
  return page;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void rtdetr_forward_640_vs_pytorch(benchmark::State& state) {
  Model& m = model();
  at::NoGradGuard no_grad;
  const at::Tensor x = at::rand({1, 3, 640, 640});
  bench::versus_served_pytorch(
      state, [&] { benchmark::DoNotOptimize(m.detector->model->forward(x).value().logits); },
      fmt::format("/usr/bin/python3 '{}/ml/tests/ref/rtdetr_ref.py' --bench-forward '{}' '{}' 640 0 {}",
                  VELUMI_SOURCE_DIR, m.config_path, m.weights_path, at::get_num_threads()));
}
BENCHMARK(rtdetr_forward_640_vs_pytorch)->Unit(benchmark::kMillisecond)->Iterations(11);

// A whole page (resizing, forward, decoding, merges) and the bare forward at
// the network's input size, alternately; the ratio of their medians.
void rtdetr_page_1200x1800_over_forward(benchmark::State& state) {
  Model& m = model();
  at::NoGradGuard no_grad;
  const image::DecodedImage page = page_of(1200, 1800);
  const at::Tensor x = at::rand({1, 3, 640, 640});
  log::set_stderr_enabled(false);
  std::vector<double> pages, forwards;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ctbd::inference(*m.detector, page).value());
    pages.push_back(ms_since(start));
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(m.detector->model->forward(x).value().logits);
    forwards.push_back(ms_since(start));
    state.ResumeTiming();
  }
  state.counters["page_ms"] = bench::median_of(pages);
  state.counters["forward_ms"] = bench::median_of(forwards);
  state.counters["page_over_forward"] = bench::median_of(pages) / bench::median_of(forwards);
}
BENCHMARK(rtdetr_page_1200x1800_over_forward)->Unit(benchmark::kMillisecond)->Iterations(9);

// An 800 × 8000 page: four tiles, each a whole forward.
void rtdetr_tall_page_800x8000_per_tile(benchmark::State& state) {
  Model& m = model();
  const image::DecodedImage page = page_of(800, 8000);
  const std::size_t tiles = ctbd::plan_tiles(800, 8000, m.detector->tiling).size();
  log::set_stderr_enabled(false);
  std::vector<double> totals;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ctbd::inference(*m.detector, page).value());
    totals.push_back(ms_since(start));
  }
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["ms_per_tile"] = bench::median_of(totals) / static_cast<double>(tiles);
}
BENCHMARK(rtdetr_tall_page_800x8000_per_tile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
