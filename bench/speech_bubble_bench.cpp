// Speech-balloon segmenter, variant "m" with full-size synthetic weights at
// S = 640 on the CPU:
//  - the network's forward against the same forward in Python PyTorch eager
//    (ml/tests/ref/speech_bubble_ref.py --bench, serving) on the same weight
//    file and thread count, one PyTorch run after each of ours;
//  - a whole 1600 × 2400 page with 40 balloons (letterbox, forward, decode,
//    masks) against its own forward span and against its forward alone on
//    the same input, the two timed alternately;
//  - what the masks of 40 balloons on a 4000 × 6000 page hold: the planes at
//    prototype resolution plus the box-local masks, next to the 40 page-size
//    float planes a page-size decoder would hold.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "bench/versus_pytorch.h"
#include "ml/common/letterbox.h"
#include "ml/speech_bubble_segmentation/network.h"
#include "ml/speech_bubble_segmentation/postprocess.h"
#include "ml/speech_bubble_segmentation/speech_bubble_segmentation.h"
#include "ml/speech_bubble_segmentation/testing/synthetic_segmenter.h"
#include "runtime/hf_cache.h"

namespace {

using namespace velumi;
using namespace velumi::ml;
namespace sbs = velumi::ml::speech_bubble_segmentation;

struct Setup {
  std::unique_ptr<testing::TempHfCache> cache;
  std::unique_ptr<SpeechBubbleSegmenter> segmenter;
  std::string weights;
};

Setup& setup() {
  static Setup s = [] {
    Setup made;
    made.cache = std::make_unique<testing::TempHfCache>(testing::TempHfCache::create().value());
    if (!sbs::testing::add_synthetic_segmenter(*made.cache, sbs::testing::default_config(640), 1)) std::abort();
    auto loaded = SpeechBubbleSegmenter::load(cached_hf_files(made.cache->cache_dir()), /*cpu_only=*/true);
    if (!loaded) std::abort();
    made.segmenter = std::make_unique<SpeechBubbleSegmenter>(std::move(*loaded));
    made.weights = runtime::find_cached_hf_file(made.cache->cache_dir(), sbs::kRepository, sbs::kWeightsFile)->string();
    return made;
  }();
  return s;
}

void speech_bubble_forward_640_vs_pytorch(benchmark::State& state) {
  Setup& s = setup();
  at::NoGradGuard no_grad;
  at::Tensor x = at::rand({1, 3, 640, 640});
  const std::string command =
      fmt::format("/usr/bin/python3 '{}/ml/tests/ref/speech_bubble_ref.py' --bench '{}' 640 0 {}", VELUMI_SOURCE_DIR,
                  s.weights, at::get_num_threads());
  velumi::bench::versus_served_pytorch(
      state, [&] { benchmark::DoNotOptimize(s.segmenter->network().forward(x).value()); }, command);
}
BENCHMARK(speech_bubble_forward_640_vs_pytorch)->Unit(benchmark::kMillisecond)->Iterations(11);

// The predictions with 40 well-separated balloons of class 0 (an 8 × 5 grid
// of 40 × 100-pixel boxes inside the scaled page) and every other score 0.
at::Tensor with_forty_balloons(at::Tensor predictions, const sbs::SpeechBubbleSegmentationConfig& config) {
  const std::int64_t anchors = predictions.size(1);
  predictions.narrow(0, 4, static_cast<std::int64_t>(config.num_classes)).zero_();
  for (std::int64_t i = 0; i < 40; ++i) {
    const std::int64_t a = (i * 211) % anchors;
    const float cx = 140.0f + 45.0f * static_cast<float>(i % 8), cy = 70.0f + 120.0f * static_cast<float>(i / 8);
    predictions[0][a] = cx, predictions[1][a] = cy, predictions[2][a] = 40.0f, predictions[3][a] = 100.0f;
    predictions[4][a] = 0.9f - 0.01f * static_cast<float>(i);
  }
  return predictions;
}

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The calling thread's processor time: what the single-threaded steps
// around the forward cost whatever else the machine runs.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Where one page's time went.
struct PageSpans {
  double letterbox_ms = 0;  // the page to the network's input
  double forward_ms = 0;    // the forward call
  double after_ms = 0;      // reading the outputs, decode, masks
  double letterbox_cpu_ms = 0, after_cpu_ms = 0;
  double page_ms() const { return letterbox_ms + forward_ms + after_ms; }
};

// Letterbox, forward, decode and masks of a page as `inference` runs them,
// with the 40 balloons put into the predictions.
std::size_t segment_page(const SpeechBubbleSegmenter& segmenter, const Image& page, PageSpans& spans) {
  at::NoGradGuard no_grad;
  const auto start = Clock::now();
  const double start_cpu = thread_cpu_ms();
  const auto& config = segmenter.config();
  const LetterboxGeometry g = letterbox_geometry(page.width, page.height, config.input_size);
  at::Tensor input = letterbox(page, g, config.letterbox_color, segmenter.device(), segmenter.dtype()).value();
  const auto forward_start = Clock::now();
  const double forward_start_cpu = thread_cpu_ms();
  auto out = segmenter.network().forward(input).value();
  const auto forward_end = Clock::now();
  const double forward_end_cpu = thread_cpu_ms();
  at::Tensor predictions = with_forty_balloons(out.predictions.to(at::kFloat).select(0, 0).contiguous(), config);
  at::Tensor prototypes = out.prototypes.to(at::kFloat).select(0, 0).contiguous();
  auto detections = sbs::decode_detections(predictions, g, config, config.default_confidence_threshold,
                                           config.default_nms_threshold).value();
  auto planes = sbs::decode_bubble_masks(prototypes, page.width, page.height, config, detections).value();
  const std::size_t found = sbs::bubble_instances(planes, std::move(detections), -1.0f).value().size();
  spans = {ms_between(start, forward_start), ms_between(forward_start, forward_end),
           ms_between(forward_end, Clock::now()), forward_start_cpu - start_cpu, thread_cpu_ms() - forward_end_cpu};
  return found;
}

Image patterned_page(std::uint32_t w, std::uint32_t h) {
  Image page = Image::zeros(w, h, PixelFormat::rgb8);
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 131) % 251);
  return page;
}

// Each iteration runs the page, then its forward alone on the page's own
// input. Two ratios: the page over its own forward span (what the path
// around the network adds, steady under load since both are timed in the
// same run) and the page over the bare forward run next to it.
void speech_bubble_page_1600x2400_40_balloons_vs_forward(benchmark::State& state) {
  Setup& s = setup();
  at::NoGradGuard no_grad;
  const Image page = patterned_page(1600, 2400);
  const auto& config = s.segmenter->config();
  const at::Tensor x = letterbox(page, letterbox_geometry(page.width, page.height, config.input_size),
                                 config.letterbox_color, s.segmenter->device(), s.segmenter->dtype())
                           .value();
  PageSpans spans;
  if (segment_page(*s.segmenter, page, spans) != 40) {
    state.SkipWithError("expected 40 balloons");
    return;
  }
  std::vector<double> pages, forwards, letterboxes, afters, letterbox_cpus, after_cpus, over_spans;
  for (auto _ : state) {
    benchmark::DoNotOptimize(segment_page(*s.segmenter, page, spans));
    pages.push_back(spans.page_ms());
    letterboxes.push_back(spans.letterbox_ms);
    afters.push_back(spans.after_ms);
    letterbox_cpus.push_back(spans.letterbox_cpu_ms);
    after_cpus.push_back(spans.after_cpu_ms);
    over_spans.push_back(spans.page_ms() / spans.forward_ms);
    const auto start = Clock::now();
    benchmark::DoNotOptimize(s.segmenter->network().forward(x).value());
    forwards.push_back(ms_between(start, Clock::now()));
  }
  using velumi::bench::median_of;
  const double page_ms = median_of(pages), forward_ms = median_of(forwards);
  state.counters["letterbox_median_ms"] = median_of(letterboxes);
  state.counters["after_forward_median_ms"] = median_of(afters);
  state.counters["letterbox_cpu_median_ms"] = median_of(letterbox_cpus);
  state.counters["after_forward_cpu_median_ms"] = median_of(after_cpus);
  state.counters["page_median_ms"] = page_ms;
  state.counters["forward_median_ms"] = forward_ms;
  state.counters["page_over_its_forward_span"] = median_of(over_spans);
  state.counters["page_over_forward"] = page_ms / forward_ms;
}
BENCHMARK(speech_bubble_page_1600x2400_40_balloons_vs_forward)->Unit(benchmark::kMillisecond)->Iterations(5);

// The masks of 40 balloons, each a quarter of the page wide and tall, on a
// 4000 × 6000 page with 160 × 160 prototypes: bytes held by the planes and
// the instances.
void speech_bubble_masks_4000x6000_40_balloons(benchmark::State& state) {
  at::NoGradGuard no_grad;
  auto config = sbs::testing::default_config(640);
  const at::Tensor prototypes = at::randn({32, 160, 160});
  std::vector<sbs::BubbleDetection> detections;
  for (int i = 0; i < 40; ++i) {
    sbs::BubbleDetection d;
    d.class_name = "bubble";
    d.coefficients.assign(32, 0.1f);
    const float x = 100.0f * static_cast<float>(i % 8) + 50.0f, y = 120.0f * static_cast<float>(i / 8) + 40.0f;
    d.bbox = {x, y, x + 1000.0f, y + 1500.0f};
    d.score = 0.9f;
    detections.push_back(std::move(d));
  }
  double held = 0;
  for (auto _ : state) {
    auto planes = sbs::decode_bubble_masks(prototypes, 4000, 6000, config, detections).value();
    auto instances = sbs::bubble_instances(planes, detections, -1.0f).value();
    held = static_cast<double>(planes.probabilities.numel() * 4);
    for (const auto& b : instances) held += static_cast<double>(b.mask.size());
    benchmark::DoNotOptimize(instances);
  }
  state.counters["held_MiB"] = held / (1024.0 * 1024.0);
  state.counters["page_size_planes_MiB"] = 40.0 * 4000 * 6000 * 4 / (1024.0 * 1024.0);
}
BENCHMARK(speech_bubble_masks_4000x6000_40_balloons)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

