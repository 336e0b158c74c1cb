// Comic text detector: full detection of one 1600 × 2400 page at S = 640 on
// the CPU with full-size synthetic weights, timed per stage through the
// detector's own spans ("preprocess", "forward", "postprocess_yolo",
// "postprocess_mask"), with the page's cost over its forward and the peak
// resident memory; the three forward passes alone, next to the same forward
// in Python PyTorch (ml/tests/ref/ctd_networks_ref.py --bench, served: one of
// its runs after each of ours) on the same files, and next to the FLOP floor
// (the forward's FLOPs at the rate of one large convolution, measured after
// each pair; `ours_over_floor` is the median of the per-pair ratios); and a check
// that the byte post-processing gives the page the mask and boxes of the
// tensor forms it replaced.
//
// Threads: set OMP_NUM_THREADS (both sides read it), e.g. 4. The velumi
// executable runs with OMP_WAIT_POLICY=passive unless told otherwise: set
// it here too to measure as the application runs (both sides read it; the
// label names the policy in force).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "base/log/log.h"
#include "bench/versus_pytorch.h"
#include "ml/comic_text_detector/comic_text_detector.h"
#include "ml/comic_text_detector/network.h"
#include "ml/comic_text_detector/postprocess.h"
#include "ml/comic_text_detector/preprocess.h"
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
  state.counters["page_ms"] = totals["inference"] / runs;
  state.counters["page_over_forward"] = totals["forward"] > 0 ? totals["inference"] / totals["forward"] : 0;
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
  // The FLOP floor: the forward's FLOPs at the rate of a large 3 × 3
  // convolution (128 → 128 channels on 160 × 160, 7.55 GFLOP), the faster
  // of two runs measured right after each pair on the same threads, so that
  // ours and its floor see the same load.
  at::Tensor big_x = at::rand({1, 128, 160, 160}), big_w = at::rand({128, 128, 3, 3});
  const double big_gflop = 2.0 * 128 * 128 * 9 * 160 * 160 / 1e9;
  auto conv_rate = [&] {
    double best = 0;
    for (int i = 0; i < 2; ++i) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(at::conv2d(big_x, big_w, {}, 1, 1));
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      best = std::max(best, big_gflop / seconds);
    }
    return best;
  };
  conv_rate();
  // The three networks' convolutions at S = 640, counted layer by layer.
  constexpr double kForwardGflop = 74.8;
  std::vector<double> rates, floors, over_floor;
  auto floor_after = [&](double ours_ms) {
    const double rate = conv_rate();
    rates.push_back(rate);
    floors.push_back(kForwardGflop / rate * 1000.0);
    over_floor.push_back(ours_ms / floors.back());
  };
  // One served PyTorch process: its forwards and ours alternate one by one,
  // so that both see the same load on a shared machine.
  const std::string command =
      fmt::format("/usr/bin/python3 '{}/ml/tests/ref/ctd_networks_ref.py' --bench '{}' '{}' '{}' 640 0",
                  VELUMI_SOURCE_DIR, file(comic_text_detector::kYoloFile), file(comic_text_detector::kUnetFile),
                  file(comic_text_detector::kDbnetFile));
  velumi::bench::versus_served_pytorch(state, [&] { benchmark::DoNotOptimize(run()); }, command, floor_after);
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  state.SetLabel(fmt::format("{} threads, OMP_WAIT_POLICY={}", at::get_num_threads(), policy ? policy : "(default)"));
  if (over_floor.empty()) return;
  using velumi::bench::median_of;
  state.counters["conv_gflops"] = median_of(rates);
  state.counters["floor_ms"] = median_of(floors);
  state.counters["ours_over_floor"] = median_of(over_floor);
}
BENCHMARK(ctd_forward_640_vs_pytorch)->Unit(benchmark::kMillisecond)->Iterations(9);

// The page's mask and boxes through the byte post-processing and through
// the tensor forms it replaced (float morphology on the page-size map,
// suppression comparing every pair): 1 when identical.
void ctd_postprocess_matches_tensor_forms(benchmark::State& state) {
  Setup& s = setup();
  at::NoGradGuard no_grad;
  const auto& nets = s.detector->networks();
  Image page = Image::zeros(1600, 2400, PixelFormat::rgb8);
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 131) % 251);
  auto input = comic_text_detector::preprocess(page, s.detector->device(), s.detector->dtype()).value();
  const comic_text_detector::PageGeometry geometry{page.width, page.height, input.resized_width,
                                                   input.resized_height};
  auto yolo = nets.yolo.forward(input.tensor).value();
  auto unet = nets.unet.forward(yolo.features).value();
  at::Tensor map = nets.dbnet->forward(unet.a1, unet.a2, unet.a3).value();

  bool mask_same = false, boxes_same = false;
  std::size_t candidates = 0, kept = 0;
  for (auto _ : state) {
    const Image mask = comic_text_detector::postprocess_mask(unet.mask, map, geometry).value();
    at::Tensor m = unet.mask[0][0].narrow(0, 0, geometry.resized_height).narrow(1, 0, geometry.resized_width);
    at::Tensor d = map[0].narrow(1, 0, geometry.resized_height).narrow(2, 0, geometry.resized_width);
    at::Tensor text = at::maximum(at::sigmoid((d[0] - d[1]).mul(50.0)), m).ge(comic_text_detector::kMaskThreshold);
    text = text.to(at::kFloat)
               .index_select(0, comic_text_detector::nearest_source_indices(page.height, text.size(0), {}))
               .index_select(1, comic_text_detector::nearest_source_indices(page.width, text.size(1), {}))
               .unsqueeze(0)
               .unsqueeze(0);
    at::Tensor expected = comic_text_detector::dilate_mask_tensor(comic_text_detector::close_mask_tensor(text, 10), 3)
                              .mul(255)
                              .to(at::kByte)
                              .contiguous();
    mask_same = std::equal(mask.pixels.begin(), mask.pixels.end(), expected.data_ptr<std::uint8_t>());

    auto per_class = comic_text_detector::decode_predictions(yolo.predictions, geometry).value();
    for (const auto& c : per_class) candidates += c.size();
    auto exhaustive = per_class;
    const auto boxes = comic_text_detector::suppress_boxes(std::move(per_class));
    std::vector<CandidateBox> reference;
    for (auto& list : exhaustive) {
      std::stable_sort(list.begin(), list.end(),
                       [](const CandidateBox& a, const CandidateBox& b) { return a.confidence > b.confidence; });
      std::vector<CandidateBox> kept_here;
      for (const CandidateBox& box : list)
        if (std::none_of(kept_here.begin(), kept_here.end(), [&](const CandidateBox& k) {
              return pixel_iou(BoxExtent{k.xmin, k.ymin, k.xmax, k.ymax},
                               BoxExtent{box.xmin, box.ymin, box.xmax, box.ymax}) > comic_text_detector::kIouThreshold;
            }))
          kept_here.push_back(box);
      reference.insert(reference.end(), kept_here.begin(), kept_here.end());
    }
    boxes_same = boxes == reference;
    kept = boxes.size();
  }
  state.counters["mask_identical"] = mask_same;
  state.counters["boxes_identical"] = boxes_same;
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["boxes_kept"] = static_cast<double>(kept);
}
BENCHMARK(ctd_postprocess_matches_tensor_forms)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
