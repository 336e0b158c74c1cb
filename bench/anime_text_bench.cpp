// Anime-text detector with full-size synthetic weights on the CPU:
//  - the network's forward at 640² for sizes n and m against the same
//    forward in Python PyTorch eager (ml/tests/ref/anime_text_ref.py --bench,
//    serving) on the same weight file and thread count, one PyTorch run after
//    each of ours;
//  - a whole 1600 × 2400 page (letterbox, forward, decode, blocks) against
//    its forward alone on the page's own input, the two timed alternately.
//
// Fresh pages of large temporaries cost more than the arithmetic on this
// machine and glibc's reuse of freed memory drifts with the heap's history:
// run with both sides keeping freed memory (see pp_doclayout_v3_bench.cpp),
//
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4294967295:glibc.malloc.trim_threshold=4294967295 OMP_NUM_THREADS=2 build/bench/anime_text_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "bench/versus_pytorch.h"
#include "ml/anime_text/anime_text.h"
#include "ml/anime_text/network.h"
#include "ml/anime_text/testing/synthetic_anime_text.h"
#include "ml/common/letterbox.h"

namespace {

using namespace velumi;
using namespace velumi::ml;

struct Setup {
  std::unique_ptr<testing::TempHfCache> cache;
  std::unique_ptr<AnimeTextDetector> detector;
  std::string weights;
};

Setup& setup(AnimeTextYoloSize size) {
  static std::map<AnimeTextYoloSize, Setup> made;
  auto found = made.find(size);
  if (found != made.end()) return found->second;
  Setup s;
  s.cache = std::make_unique<testing::TempHfCache>(testing::TempHfCache::create().value());
  s.weights = anime_text::testing::add_synthetic_anime_text(*s.cache, size, 1).value().string();
  auto loaded = AnimeTextDetector::load(cached_hf_files(s.cache->cache_dir()), size, /*cpu_only=*/true);
  if (!loaded) std::abort();
  s.detector = std::make_unique<AnimeTextDetector>(std::move(*loaded));
  return made.emplace(size, std::move(s)).first->second;
}

void anime_text_forward_640_vs_pytorch(benchmark::State& state) {
  Setup& s = setup(static_cast<AnimeTextYoloSize>(state.range(0)));
  state.SetLabel(std::string(anime_text::size_letter(s.detector->size())));
  at::NoGradGuard no_grad;
  const at::Tensor x = at::rand({1, 3, 640, 640});
  const std::string command =
      fmt::format("/usr/bin/python3 '{}/ml/tests/ref/anime_text_ref.py' --bench '{}' 640 0 {}", VELUMI_SOURCE_DIR,
                  s.weights, at::get_num_threads());
  velumi::bench::versus_served_pytorch(
      state, [&] { benchmark::DoNotOptimize(s.detector->network().forward(x).value()); }, command);
}
BENCHMARK(anime_text_forward_640_vs_pytorch)
    ->Arg(static_cast<int>(AnimeTextYoloSize::n))
    ->Arg(static_cast<int>(AnimeTextYoloSize::m))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

using Clock = std::chrono::steady_clock;

// Each iteration runs the page, then the bare forward on the page's own
// letterboxed input: the forward's speed depends on its input's values (a
// random input takes other paths through the activations than a page with
// grey bars), so only the page's own input tells what the page adds. The
// ratio is the median of the per-pair ratios, steady under load.
void anime_text_page_1600x2400_vs_forward(benchmark::State& state) {
  Setup& s = setup(AnimeTextYoloSize::n);
  at::NoGradGuard no_grad;
  Image page = Image::zeros(1600, 2400, PixelFormat::rgba8);
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 131) % 251);
  const at::Tensor x = letterbox(page, letterbox_geometry(page.width, page.height, anime_text::kInputSide),
                                 anime_text::kPadGrey, s.detector->device(), s.detector->dtype())
                           .value();
  auto ms_of = [](auto run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  const auto first = anime_text::inference(*s.detector, page);
  if (!first) {
    state.SkipWithError(first.error().to_string().c_str());
    return;
  }
  std::vector<double> pages, forwards, ratios;
  for (auto _ : state) {
    pages.push_back(ms_of([&] { benchmark::DoNotOptimize(anime_text::inference(*s.detector, page).value()); }));
    forwards.push_back(ms_of([&] { benchmark::DoNotOptimize(s.detector->network().forward(x).value()); }));
    ratios.push_back(pages.back() / forwards.back());
  }
  using velumi::bench::median_of;
  state.counters["detections"] = static_cast<double>(first->detections.size());
  state.counters["page_median_ms"] = median_of(pages);
  state.counters["forward_median_ms"] = median_of(forwards);
  state.counters["page_over_forward"] = median_of(ratios);
}
BENCHMARK(anime_text_page_1600x2400_vs_forward)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
