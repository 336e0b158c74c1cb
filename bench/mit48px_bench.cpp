// The 48-pixel line recogniser on full-size synthetic weights (2 encoder and
// 2 decoder layers, an alphabet of 6000) against Python PyTorch on the same
// weights and threads (OMP_NUM_THREADS reaches both), one PyTorch run between
// two of ours (versus_pytorch.h; ml/tests/ref/mit48px_ref.py --bench):
//  - mit48px_encode_16x512_vs_pytorch: backbone and encoder on 16 strips
//    48 × 512;
//  - mit48px_beam32_16_lines_vs_pytorch: a beam search of exactly 32 steps
//    of width 5 over those 16 encoded lines (the end token lies outside the
//    alphabet, so no line finishes early), colour heads included.
// A page through the "mit48px-ocr" engine (40 one-line text nodes on a
// 1600 × 2400 page, three batches of strips) against the "recognize_batch"
// spans it ran (bench/support/engine_page.h). And the per-page work around
// the network for 40 lines: strip preparation (scaling and packing) and the
// token walk with the block merge.
//
//   OMP_NUM_THREADS=2 taskset -c 2,3 build/bench/mit48px_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "app/pipeline/engines/mit48px_ocr_engine.h"
#include "bench/support/engine_page.h"
#include "bench/versus_pytorch.h"
#include "ml/mit48px_ocr/mit48px_ocr.h"
#include "ml/mit48px_ocr/network.h"
#include "ml/mit48px_ocr/postprocess.h"
#include "ml/mit48px_ocr/preprocess.h"
#include "ml/mit48px_ocr/testing/synthetic_mit48px.h"

namespace {

using namespace velumi;
using namespace velumi::ml;
using namespace velumi::ml::mit48px_ocr;
namespace synthetic = velumi::ml::mit48px_ocr::testing;

constexpr std::size_t kVocab = 6000;
constexpr std::int64_t kLines = 16, kWidth = 512, kSteps = 32, kBeam = 5;

struct Mit48pxSetup {
  std::unique_ptr<synthetic::TempHfCache> cache;
  Mit48pxModelFiles files;
  std::unique_ptr<Mit48pxOcr> ocr;
  at::Tensor images;
  std::vector<std::uint32_t> widths;
};

Mit48pxSetup& mit48px_setup() {
  static Mit48pxSetup s = [] {
    Mit48pxSetup made;
    made.cache = std::make_unique<synthetic::TempHfCache>(synthetic::TempHfCache::create().value());
    const synthetic::SyntheticModel model{.vocab_size = kVocab,
                                          .encoder_layers = 2,
                                          .decoder_layers = 2,
                                          .beam_size = kBeam,
                                          .max_seq_length = kSteps,
                                          .eos_token_id = static_cast<std::uint32_t>(kVocab)};
    made.files = synthetic::add_synthetic_mit48px(*made.cache, model).value();
    made.ocr = std::make_unique<Mit48pxOcr>(Mit48pxOcr::load(made.files, /*cpu=*/true).value());
    at::manual_seed(0);
    made.images = at::rand({kLines, 3, 48, kWidth}) * 2 - 1;
    made.widths.assign(kLines, kWidth);
    return made;
  }();
  return s;
}

std::string reference_command(const Mit48pxSetup& s, std::string_view part) {
  return fmt::format("/usr/bin/python3 '{}/ml/tests/ref/mit48px_ref.py' --bench '{}' {} {} {} {} {} 1",
                     VELUMI_SOURCE_DIR, s.files.weights.string(), part, kLines, kWidth, kSteps, kBeam);
}

void mit48px_encode_16x512_vs_pytorch(benchmark::State& state) {
  Mit48pxSetup& s = mit48px_setup();
  at::NoGradGuard no_grad;
  bench::versus_pytorch(
      state, [&] { benchmark::DoNotOptimize(s.ocr->model().encode(s.images, s.widths).value()); },
      reference_command(s, "encode"));
}
BENCHMARK(mit48px_encode_16x512_vs_pytorch)->Unit(benchmark::kMillisecond)->Iterations(3);

void mit48px_beam32_16_lines_vs_pytorch(benchmark::State& state) {
  Mit48pxSetup& s = mit48px_setup();
  at::NoGradGuard no_grad;
  const EncodedLines encoded = s.ocr->model().encode(s.images, s.widths).value();
  bench::versus_pytorch(
      state,
      [&] {
        auto lines = s.ocr->model().decode(encoded).value();
        if (lines.front().token_ids.size() != kSteps) state.SkipWithError("the search did not run 32 steps");
        benchmark::DoNotOptimize(lines);
      },
      reference_command(s, "beam"));
}
BENCHMARK(mit48px_beam32_16_lines_vs_pytorch)->Unit(benchmark::kMillisecond)->Iterations(3);

void mit48px_engine_page_of_40_lines(benchmark::State& state) {
  Mit48pxSetup& s = mit48px_setup();
  app::store::DecodedImage source{1600, 2400, image::kRgba8, std::vector<std::uint8_t>(std::size_t{1600} * 2400 * 4)};
  for (std::size_t p = 0; p < source.pixels.size(); ++p) source.pixels[p] = static_cast<std::uint8_t>((p * 131) % 251);
  // Lines of 150–423 × 20–40 pixels in two columns down the page.
  std::vector<core::Transform> boxes;
  for (std::uint32_t i = 0; i < 40; ++i)
    boxes.push_back(core::Transform{static_cast<float>(40 + (i % 2) * 800), static_cast<float>(40 + (i / 2) * 110),
                                    static_cast<float>(150 + 7 * i), static_cast<float>(20 + i % 21), 0});
  bench::EnginePage page(source, boxes);
  const app::pipeline::engines::Mit48pxOcrEngine engine(*s.ocr);
  bench::engine_page_versus_forward_spans(state, page, engine, {std::string(kLogTarget), "recognize_batch"});
}
BENCHMARK(mit48px_engine_page_of_40_lines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 40 line images of a page, 20–40 pixels high and 150–423 wide.
std::vector<Image> page_lines() {
  std::vector<Image> lines;
  for (std::uint32_t i = 0; i < 40; ++i) {
    Image line = Image::zeros(150 + 7 * i, 20 + i % 21, PixelFormat::rgb8);
    for (std::size_t p = 0; p < line.pixels.size(); ++p)
      line.pixels[p] = static_cast<std::uint8_t>((p * 131 + i) % 251);
    lines.push_back(std::move(line));
  }
  return lines;
}

void mit48px_strip_preparation_page_of_40(benchmark::State& state) {
  const std::vector<Image> lines = page_lines();
  for (auto _ : state) {
    for (std::size_t first = 0; first < lines.size(); first += kStripsPerBatch) {
      std::vector<Image> strips;
      for (std::size_t i = first; i < std::min(lines.size(), first + kStripsPerBatch); ++i)
        strips.push_back(prepare_strip(lines[i], 48, 8000));
      benchmark::DoNotOptimize(pack_strips(strips, 48));
    }
  }
}
BENCHMARK(mit48px_strip_preparation_page_of_40)->Unit(benchmark::kMillisecond);

void mit48px_token_walk_page_of_40(benchmark::State& state) {
  const std::vector<std::string> dictionary = synthetic::synthetic_dictionary(kVocab);
  std::vector<LineRecognition> lines(40);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::uint32_t t = 0; t < kSteps; ++t) {
      lines[i].token_ids.push_back(4 + (t * 37 + static_cast<std::uint32_t>(i)) % (kVocab - 4));
      lines[i].fg_colors.push_back({0.1f, 0.2f, 0.3f});
      lines[i].bg_colors.push_back({0.9f, 0.8f, 0.7f});
      lines[i].fg_indicators.push_back({0.0f, 1.0f});
      lines[i].bg_indicators.push_back({t % 2 ? 1.0f : 0.0f, 0.5f});
    }
    lines[i].probability = 0.5f;
  }
  std::vector<std::size_t> owners(lines.size());
  for (std::size_t i = 0; i < owners.size(); ++i) owners[i] = i / 4;
  for (auto _ : state) {
    std::vector<Mit48pxRegionResult> regions;
    for (const LineRecognition& line : lines) regions.push_back(region_result(line, dictionary, "<SP>"));
    benchmark::DoNotOptimize(merge_block_results(regions, owners, 10));
  }
}
BENCHMARK(mit48px_token_walk_page_of_40)->Unit(benchmark::kMicrosecond);

}  // namespace
