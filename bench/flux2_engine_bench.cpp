// The generative inpainting engine's whole run on a 1200 × 1800 page whose
// mask covers columns 300–420 and rows 500–560 (a 272 × 208 crop, 221 latent
// tokens, 4 steps), on tiny synthetic weights (hidden size 64, the real
// 7680-wide prompt, the narrow autoencoder plan): the time of each stage from
// the engine's debug spans, and how far the run raises the peak resident
// size. The weights are tiny, so the numbers show the engine's own overhead
// around the networks (page conversions, resampling, the prompt, the blend),
// not the networks' cost.
//
// The tensor engine runs on OMP_NUM_THREADS threads.
//
//   OMP_NUM_THREADS=4 build/bench/flux2_engine_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/log/log.h"
#include "base/tests/peak_memory.h"
#include "ml/flux2_klein/flux2_klein.h"
#include "ml/flux2_klein/testing/synthetic_flux2.h"

namespace velumi {
namespace {

namespace flux2 = ml::flux2_klein;

struct Setup {
  ml::testing::TempHfCache cache;
  std::shared_ptr<const flux2::Flux2Klein> engine;
};

Setup& setup() {
  static Setup* s = [] {
    auto cache = ml::testing::TempHfCache::create();
    if (!cache) std::abort();
    auto paths = ml::testing::add_synthetic_flux2(*cache, 7);
    if (!paths) std::abort();
    auto engine = flux2::Flux2Klein::load(*paths, true, ml::testing::synthetic_flux2_load_options());
    if (!engine) {
      std::fprintf(stderr, "%s\n", engine.error().to_string().c_str());
      std::abort();
    }
    return new Setup{std::move(*cache), *engine};
  }();
  return *s;
}

image::DecodedImage page_1200x1800() {
  image::DecodedImage page{1200, 1800, image::kRgb8, std::vector<std::uint8_t>(std::size_t{1200} * 1800 * 3)};
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 31 + i / 7) % 251);
  return page;
}

image::DecodedImage lettering_mask() {
  image::DecodedImage mask{1200, 1800, image::kGrey8, std::vector<std::uint8_t>(std::size_t{1200} * 1800, 0)};
  for (std::uint32_t y = 500; y <= 560; ++y)
    for (std::uint32_t x = 300; x <= 420; ++x) mask.pixels[std::size_t{y} * 1200 + x] = 255;
  return mask;
}

// Milliseconds per span name over the records of one run.
std::map<std::string, double> stage_times(const log::CaptureSink& sink) {
  std::map<std::string, double> times;
  for (const log::Record& record : sink.records()) {
    if (record.target != flux2::kLogTarget) continue;
    for (const log::Field& field : record.fields)
      if (field.key == "elapsed_ms") times[record.message] += std::strtod(field.value.c_str(), nullptr);
  }
  return times;
}

void BM_Flux2EngineRun(benchmark::State& state) {
  log::set_stderr_enabled(false);
  log::set_filter("warn,velumi_ml::flux2_klein=debug");
  Setup& s = setup();
  const image::DecodedImage page = page_1200x1800();
  const image::DecodedImage mask = lettering_mask();
  const flux2::Flux2InpaintOptions options{.seed = 1};
  // The first run parses the embedded prompt into the engine's cache.
  if (!flux2::inpaint_with_reference(*s.engine, page, mask, nullptr, options)) state.SkipWithError("run failed");

  std::map<std::string, double> totals;
  std::uint64_t peak = 0;
  for (auto _ : state) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::SinkGuard guard(sink);
    testing::PeakMemory memory;
    auto result = flux2::inpaint_with_reference(*s.engine, page, mask, nullptr, options);
    if (!result) state.SkipWithError(result.error().to_string().c_str());
    peak = std::max(peak, memory.growth_bytes());
    for (const auto& [name, ms] : stage_times(*sink)) totals[name] += ms;
  }
  const double runs = static_cast<double>(state.iterations());
  for (const auto& [name, ms] : totals) state.counters[name + "_ms"] = ms / runs;
  state.counters["peak_growth_mb"] = static_cast<double>(peak) / (1 << 20);
  log::set_filter("info");
}
BENCHMARK(BM_Flux2EngineRun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace velumi
