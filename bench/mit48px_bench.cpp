// 48-pixel line recogniser on full-size synthetic weights (2 encoder and 2
// decoder layers, an alphabet of 6000): the backbone and encoder on 16 strips
// 48 × 512, and a beam search of exactly 32 steps of width 5 over those lines
// (the end token is outside the alphabet, so no line finishes early), each
// next to the same computation in Python PyTorch (ml/tests/ref/mit48px_ref.py
// --bench) run from here between our runs, with the same thread count
// (VELUMI_BENCH_THREADS, default 4). Then, per page of 40 lines, the strip
// preparation and the token walk alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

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

int bench_threads() {
  const char* text = std::getenv("VELUMI_BENCH_THREADS");
  return text ? std::max(1, std::atoi(text)) : 4;
}

struct Setup {
  std::unique_ptr<synthetic::TempHfCache> cache;
  Mit48pxModelFiles files;
  std::unique_ptr<Mit48pxOcr> ocr;
};

Setup& setup() {
  static Setup s = [] {
    Setup made;
    made.cache = std::make_unique<synthetic::TempHfCache>(synthetic::TempHfCache::create().value());
    const synthetic::SyntheticModel model{.vocab_size = kVocab,
                                        .encoder_layers = 2,
                                        .decoder_layers = 2,
                                        .beam_size = kBeam,
                                        .max_seq_length = kSteps,
                                        .eos_token_id = static_cast<std::uint32_t>(kVocab)};
    made.files = synthetic::add_synthetic_mit48px(*made.cache, model).value();
    made.ocr = std::make_unique<Mit48pxOcr>(Mit48pxOcr::load(made.files, /*cpu=*/true).value());
    return made;
  }();
  return s;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

void mit48px_forward_vs_pytorch(benchmark::State& state) {
  Setup& s = setup();
  const int threads = bench_threads();
  at::set_num_threads(threads);
  at::NoGradGuard no_grad;
  const Mit48pxModel& model = s.ocr->model();
  at::manual_seed(0);
  const at::Tensor images = at::rand({kLines, 3, 48, kWidth}) * 2 - 1;
  const std::vector<std::uint32_t> widths(kLines, kWidth);
  const std::string command = fmt::format(
      "/usr/bin/python3 '{}/ml/tests/ref/mit48px_ref.py' --bench '{}' {} {} {} {} 1 {}", VELUMI_SOURCE_DIR,
      s.files.weights.string(), kLines, kWidth, kSteps, kBeam, threads);
  auto pytorch_once = [&] {
    std::pair<double, double> ms{0, 0};
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char line[64] = {};
      if (fgets(line, sizeof line, pipe)) ms.first = std::atof(line);
      if (fgets(line, sizeof line, pipe)) ms.second = std::atof(line);
      pclose(pipe);
    }
    return ms;
  };
  auto since = [](auto start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  (void)model.encode(images, widths);  // warm-up
  std::vector<double> encode_ms, decode_ms, torch_encode_ms, torch_decode_ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto encoded = model.encode(images, widths);
    encode_ms.push_back(since(start));
    if (!encoded) state.SkipWithError(encoded.error().to_string().c_str());
    start = std::chrono::steady_clock::now();
    auto lines = model.decode(*encoded);
    decode_ms.push_back(since(start));
    if (!lines || lines->at(0).token_ids.size() != kSteps) state.SkipWithError("the search did not run 32 steps");
    state.PauseTiming();
    auto [torch_encode, torch_decode] = pytorch_once();
    torch_encode_ms.push_back(torch_encode);
    torch_decode_ms.push_back(torch_decode);
    state.ResumeTiming();
  }
  const double ours_encode = median(encode_ms), ours_decode = median(decode_ms);
  const double torch_encode = median(torch_encode_ms), torch_decode = median(torch_decode_ms);
  state.counters["threads"] = threads;
  state.counters["encode_ms"] = ours_encode;
  state.counters["torch_encode_ms"] = torch_encode;
  state.counters["encode_ratio"] = torch_encode > 0 ? ours_encode / torch_encode : 0;
  state.counters["beam32_ms"] = ours_decode;
  state.counters["torch_beam32_ms"] = torch_decode;
  state.counters["beam32_ratio"] = torch_decode > 0 ? ours_decode / torch_decode : 0;
}
BENCHMARK(mit48px_forward_vs_pytorch)->Unit(benchmark::kMillisecond)->Iterations(3);

// 40 line images of a page, 20–40 pixels high and 150–450 wide.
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
  for (auto _ : state) {
    std::vector<Mit48pxRegionResult> regions;
    for (const LineRecognition& line : lines) regions.push_back(region_result(line, dictionary, "<SP>"));
    std::vector<std::size_t> owners(regions.size());
    for (std::size_t i = 0; i < owners.size(); ++i) owners[i] = i / 4;
    benchmark::DoNotOptimize(merge_block_results(regions, owners, 10));
  }
}
BENCHMARK(mit48px_token_walk_page_of_40)->Unit(benchmark::kMicrosecond);

}  // namespace
