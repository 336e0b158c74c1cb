// Comic text detector: full detection of one 1600 × 2400 page at S = 640 on
// the CPU with full-size synthetic weights, timed per stage through the
// detector's own spans ("preprocess", "forward", "postprocess_yolo",
// "postprocess_mask"), with the peak resident memory; and the three forward
// passes alone, next to the same forward in Python PyTorch
// (ml/tests/ref/ctd_networks_ref.py --bench) run from here on the same files.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <ATen/ATen.h>

#include "base/log/log.h"
#include "bench/versus_pytorch.h"
#include "ml/comic_text_detector/comic_text_detector.h"
#include "ml/comic_text_detector/network.h"
#include "ml/comic_text_detector/testing/synthetic_detector.h"
#include "runtime/hf_cache.h"

namespace {

using namespace velumi;
using namespace velumi::ml;

struct Setup {
  std::unique_ptr<testing::TempHfCache> cache;
  std::unique_ptr<ComicTextDetector> detector;
};

Setup& setup() {
  static Setup s = [] {
    Setup made;
    made.cache = std::make_unique<testing::TempHfCache>(testing::TempHfCache::create().value());
    if (!comic_text_detector::testing::add_synthetic_detector(*made.cache, 1)) std::abort();
    auto loaded = ComicTextDetector::load(cached_hf_files(made.cache->cache_dir()), /*cpu_only=*/true, true);
    if (!loaded) std::abort();
    made.detector = std::make_unique<ComicTextDetector>(std::move(*loaded));
    return made;
  }();
  return s;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void ctd_full_detection_1600x2400(benchmark::State& state) {
  Setup& s = setup();
  Image page = Image::zeros(1600, 2400, PixelFormat::rgb8);
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 131) % 251);

  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard sink(capture);
  log::set_stderr_enabled(false);
  log::set_filter("info,velumi_ml::comic_text_detector=debug");
  for (auto _ : state) {
    auto found = comic_text_detector::inference(*s.detector, page);
    if (!found) state.SkipWithError(found.error().to_string().c_str());
    benchmark::DoNotOptimize(found);
  }
  std::map<std::string, double> totals;
  for (const auto& record : capture->records())
    for (const auto& field : record.fields)
      if (field.key == "elapsed_ms") totals[record.message] += std::stod(field.value);
  const double runs = static_cast<double>(state.iterations());
  for (const char* stage : {"preprocess", "forward", "postprocess_yolo", "postprocess_mask"})
    state.counters[std::string(stage) + "_ms"] = totals[stage] / runs;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  log::set_filter("info");
  log::set_stderr_enabled(true);
}
BENCHMARK(ctd_full_detection_1600x2400)->Unit(benchmark::kMillisecond)->Iterations(3);

// The three forward passes on a 640 input here and in PyTorch, same weights.
void ctd_forward_640_vs_pytorch(benchmark::State& state) {
  Setup& s = setup();
  at::NoGradGuard no_grad;
  const auto& nets = s.detector->networks();
  at::Tensor x = at::rand({1, 3, 640, 640});
  auto run = [&] {
    auto yolo = nets.yolo.forward(x).value();
    auto unet = nets.unet.forward(yolo.features).value();
    return nets.dbnet->forward(unet.a1, unet.a2, unet.a3).value();
  };
  auto file = [&](std::string_view name) {
    return runtime::find_cached_hf_file(s.cache->cache_dir(), comic_text_detector::kRepository, name)->string();
  };
  // One PyTorch forward (after its own warm-up) between two of ours, so that
  // both see the same load on a shared machine.
  const std::string command =
      fmt::format("/usr/bin/python3 '{}/ml/tests/ref/ctd_networks_ref.py' --bench '{}' '{}' '{}' 640 1",
                  VELUMI_SOURCE_DIR, file(comic_text_detector::kYoloFile), file(comic_text_detector::kUnetFile),
                  file(comic_text_detector::kDbnetFile));
  velumi::bench::versus_pytorch(state, [&] { benchmark::DoNotOptimize(run()); }, command);
}
BENCHMARK(ctd_forward_640_vs_pytorch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
