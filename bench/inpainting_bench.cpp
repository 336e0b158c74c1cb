// Inpainting networks next to PyTorch eager on the same synthetic weights and
// thread count (ml/tests/ref/lama_ref.py and aot_ref.py --bench, served: their
// runs alternate with ours, the median of the per-pair ratios; a single pair
// at 1280²): the LaMa generator at its published widths on
// 512² and 1280² crops, the AOT generator (base 32, 8 blocks, rates 2, 4, 8,
// 16) on 512². Then a whole 1600 × 2400 page with 30 text blocks through
// LaMa's and AOT's page inference, each against the bare forwards it ran
// (`page_over_forwards`, one page then its forwards, medians): windows,
// network runs, balloon fills, peak memory.
//
// Both sides run on OMP_NUM_THREADS threads (libtorch's own default without it):
//   OMP_NUM_THREADS=2 build/bench/inpainting_bench
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/log/log.h"
#include "base/image/encode.h"
#include "ml/inpainting/inpaint_mask.h"
#include "bench/versus_pytorch.h"
#include "ml/aot_inpainting/aot_inference.h"
#include "ml/aot_inpainting/aot_model.h"
#include "ml/aot_inpainting/testing/synthetic_aot.h"
#include "ml/common/weights/weight_store.h"
#include "ml/lama/lama_inference.h"
#include "ml/lama/lama_model.h"
#include "ml/lama/testing/synthetic_lama.h"

namespace {

using namespace velumi;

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
  bench::versus_served_pytorch(
      state, [&] { benchmark::DoNotOptimize(m.lama->forward(image, mask)); },
      reference("lama_ref.py", m.lama_path + " 64 18 " + std::to_string(side) + " " + std::to_string(side) + " " +
                                   std::to_string(at::get_num_threads()) + " 0"));
}
BENCHMARK(BM_LamaForward)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
// One pair of runs: a 1280² forward takes minutes on a loaded machine.
BENCHMARK(BM_LamaForward)->Arg(1280)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_AotForward(benchmark::State& state) {
  Models& m = models();
  const std::int64_t side = state.range(0);
  at::manual_seed(0);
  const at::Tensor mask = (at::rand({1, 1, side, side}) > 0.7).to(at::kFloat);
  const at::Tensor image = (at::rand({1, 3, side, side}) * 2 - 1) * (1 - mask);
  bench::versus_served_pytorch(
      state, [&] { benchmark::DoNotOptimize(m.aot->forward(image, mask)); },
      reference("aot_ref.py", m.aot_path + " 32 8 2,4,8,16 " + std::to_string(side) + " " + std::to_string(side) +
                                  " " + std::to_string(at::get_num_threads()) + " 0"));
}
BENCHMARK(BM_AotForward)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

// Records one page's network runs (input size and forward time from the
// "forward" spans of `target`), windows and balloon fast-path tries.
class PageSink final : public log::Sink {
 public:
  explicit PageSink(std::string target) : target_(std::move(target)) {}
  void write(const log::Record& r) override {
    if (r.target == target_ && r.message == "forward") {
      std::int64_t w = 0, h = 0;
      for (const auto& f : r.fields) {
        if (f.key == "elapsed_ms") forward_ms += std::stod(f.value);
        if (f.key == "width") w = std::stoll(f.value);
        if (f.key == "height") h = std::stoll(f.value);
      }
      shapes.emplace_back(w, h);
    }
    if (r.message.ends_with("bubble fill fast path")) ++fills;
    if (r.message == "inpaint crop strategy: caller-supplied crop windows")
      for (const auto& f : r.fields)
        if (f.key == "count") windows = std::stoi(f.value);
  }
  void reset() {
    shapes.clear();
    fills = windows = 0;
    forward_ms = 0;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> shapes;
  int fills = 0, windows = 0;
  double forward_ms = 0;

 private:
  std::string target_;
};

// A 1600 × 2400 page with 30 text blocks of letter strokes; every other block
// sits in a plain balloon.
struct TestPage {
  image::DecodedImage image, mask, labels;
  std::vector<ml::TextBlock> blocks;
};

const TestPage& test_page() {
  static const TestPage page = [] {
    const std::uint32_t w = 1600, h = 2400;
    TestPage p;
    p.image = {w, h, image::kRgb8, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
    for (std::size_t i = 0; i < p.image.pixels.size(); ++i)
      p.image.pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 4099) % 256);
    p.mask = {w, h, image::kGrey8, std::vector<std::uint8_t>(std::size_t(w) * h, 0)};
    p.labels = p.mask;
    for (int i = 0; i < 30; ++i) {
      ml::TextBlock b;
      b.x = static_cast<float>(60 + (i % 5) * 300), b.y = static_cast<float>(60 + (i / 5) * 380);
      b.width = 120, b.height = 200;
      p.blocks.push_back(b);
      for (std::uint32_t y = std::uint32_t(b.y) + 10; y < std::uint32_t(b.y + b.height) - 10; ++y)
        for (std::uint32_t x = std::uint32_t(b.x) + 10; x < std::uint32_t(b.x + b.width) - 10; ++x) {
          if ((x / 6 + y / 9) % 3 == 0) p.mask.pixels[std::size_t(y) * w + x] = 255;
          if (i % 2 == 0) p.labels.pixels[std::size_t(y) * w + x] = static_cast<std::uint8_t>(1 + i / 2);
        }
    }
    return p;
  }();
  return page;
}

// The same page with lettering in its second block only, outside any
// balloon (a repair-brush sized redraw).
const TestPage& one_block_page() {
  static const TestPage page = [] {
    TestPage p = test_page();
    const ml::TextBlock b = p.blocks[1];
    for (std::uint32_t y = 0; y < p.mask.height; ++y)
      for (std::uint32_t x = 0; x < p.mask.width; ++x)
        if (x < b.x || y < b.y || x >= b.x + b.width || y >= b.y + b.height)
          p.mask.pixels[std::size_t(y) * p.mask.width + x] = 0;
    p.blocks = {b};
    return p;
  }();
  return page;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

// The page against the bare forwards it ran: after each page run, the same
// network runs once per recorded input size on fresh tensors, so both see
// the same load. `forward_at(w, h)` returns a ready-to-call forward. The
// engine's share around the page (growing the inpaint mask from the segment
// mask, storing the result as lossless WebP) is timed beside it.
template <class RunPage, class ForwardAt>
void page_versus_forwards(benchmark::State& state, const TestPage& p, const std::string& target, RunPage run_page,
                          ForwardAt forward_at) {
  auto sink = std::make_shared<PageSink>(target);
  log::SinkGuard guard(sink);
  log::set_stderr_enabled(false);
  log::set_filter("info," + target + "=debug,velumi_ml::inpainting=debug");
  const auto first = std::chrono::steady_clock::now();
  run_page();
  const double first_page_ms = ms_since(first);
  std::vector<std::function<void()>> forwards;
  for (const auto& [w, h] : sink->shapes) forwards.push_back(forward_at(w, h));
  const int fills = sink->fills, windows = sink->windows;
  std::vector<double> page_ms, forwards_ms, inner_ms, engine_ms;
  for (auto _ : state) {
    sink->reset();
    auto start = std::chrono::steady_clock::now();
    const image::DecodedImage result = run_page();
    page_ms.push_back(ms_since(start));
    inner_ms.push_back(sink->forward_ms);
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ml::inpainting::build_inpaint_mask(p.mask, p.labels, p.blocks));
    benchmark::DoNotOptimize(value_or_die(image::encode_webp_lossless(result)));
    engine_ms.push_back(ms_since(start));
    start = std::chrono::steady_clock::now();
    for (const auto& forward : forwards) forward();
    forwards_ms.push_back(ms_since(start));
    state.ResumeTiming();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double page = median(page_ms), bare = median(forwards_ms), inner = median(inner_ms),
               engine = median(engine_ms);
  state.counters["windows"] = windows;
  state.counters["network_runs"] = double(forwards.size());
  state.counters["fast_path_tries"] = fills;
  state.counters["page_median_ms"] = page;
  state.counters["forwards_median_ms"] = bare;
  state.counters["page_over_forwards"] = bare > 0 ? page / bare : 0;
  state.counters["page_over_its_forward_spans"] = inner > 0 ? page / inner : 0;
  // The first page after loading also pays the libraries' one-time set-up.
  state.counters["first_page_over_forwards"] = bare > 0 ? first_page_ms / bare : 0;
  state.counters["engine_extra_median_ms"] = engine;
  state.counters["engine_over_forwards"] = bare > 0 ? (page + engine) / bare : 0;
  state.counters["peak_rss_mb"] = double(usage.ru_maxrss) / 1024.0;
}

void BM_LamaPage(benchmark::State& state) {
  Models& m = models();
  const TestPage& p = test_page();
  page_versus_forwards(
      state, p, std::string(ml::lama::kLogTarget),
      [&] { return value_or_die(ml::lama::inference_with_blocks(*m.lama, p.image, p.mask, p.labels, p.blocks)); },
      [&](std::int64_t w, std::int64_t h) -> std::function<void()> {
        const at::Tensor image = at::rand({1, 3, h, w});
        const at::Tensor mask = (at::rand({1, 1, h, w}) > 0.7).to(at::kFloat);
        return [&m, image, mask] { benchmark::DoNotOptimize(m.lama->forward(image, mask)); };
      });
}
BENCHMARK(BM_LamaPage)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 0: lettering all over the page; 1: in one block.
void BM_AotPage(benchmark::State& state) {
  Models& m = models();
  const TestPage& p = state.range(0) == 0 ? test_page() : one_block_page();
  page_versus_forwards(
      state, p, std::string(ml::aot_inpainting::kLogTarget),
      [&] { return value_or_die(ml::aot_inpainting::inference(*m.aot, p.image, p.mask, p.labels)); },
      [&](std::int64_t w, std::int64_t h) -> std::function<void()> {
        const at::Tensor mask = (at::rand({1, 1, h, w}) > 0.7).to(at::kFloat);
        const at::Tensor image = (at::rand({1, 3, h, w}) * 2 - 1) * (1 - mask);
        return [&m, image, mask] { benchmark::DoNotOptimize(m.aot->forward(image, mask)); };
      });
}
BENCHMARK(BM_AotPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
