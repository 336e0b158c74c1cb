// The manga recogniser and the font classifier against Python PyTorch on the
// same synthetic weights and the same threads (OMP_NUM_THREADS reaches both):
//  - font_resnet50_8x512_vs_pytorch: the ResNet50 forward on 8 crops of 512²
//    (ml/tests/ref/font_resnet_ref.py --bench);
//  - manga_vit_base_generate_8_vs_pytorch: a ViT-base-sized encoder (224²,
//    patch 16, 768 wide, 12 layers) plus 20 greedy steps of a 2-layer
//    decoder over a 6000-token vocabulary, on 8 crops
//    (ml/tests/ref/manga_ocr_ref.py --bench);
// one PyTorch run between two of ours, medians compared (versus_pytorch.h).
// A page through the "manga-ocr" engine and through the font engine (20 text
// nodes of the sizes text regions have on a 1600 × 2400 page), each against
// the forward its own timing records name (bench/support/engine_page.h).
// And the per-page work around the networks for 20 crops: crop preparation
// of both models, decoding of the font outputs and of the token ids, and
// post_process.
//
//   OMP_NUM_THREADS=2 taskset -c 2,3 build/bench/recognition_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "app/pipeline/engines/glintpost_font_engine.h"
#include "app/pipeline/engines/manga_ocr_engine.h"
#include "bench/support/engine_page.h"
#include "bench/versus_pytorch.h"
#include "ml/common/device/torch_device.h"
#include "ml/font_detector/font_detector.h"
#include "ml/font_detector/font_detector_model.h"
#include "ml/font_detector/preprocess.h"
#include "ml/font_detector/testing/synthetic_font_detector.h"
#include "ml/manga_ocr/manga_ocr.h"
#include "ml/manga_ocr/manga_ocr_model.h"
#include "ml/manga_ocr/preprocess.h"
#include "ml/manga_ocr/testing/synthetic_manga_ocr.h"
#include "runtime/hf_cache.h"

namespace {

using namespace velumi;
using namespace velumi::ml;

// The file must already be in the cache: the lookup's result is dereferenced unchecked.
std::string cached(const testing::TempHfCache& cache, std::string_view repository, std::string_view file) {
  return runtime::find_cached_hf_file(cache.cache_dir(), repository, file)->string();
}

// Members are destroyed in reverse order, so the detector goes before the cache whose files it was
// loaded from.
struct FontSetup {
  std::unique_ptr<testing::TempHfCache> cache;
  std::unique_ptr<FontDetector> detector;
};

// Built on first use and then shared by the forward and the engine benchmark, so the weights are
// written and loaded once, outside the timed loops, and not at all when a filter leaves both out.
FontSetup& font_setup() {
  static FontSetup s = [] {
    FontSetup made;
    made.cache = std::make_unique<testing::TempHfCache>(testing::TempHfCache::create().value());
    if (!font_detector::testing::add_synthetic_font_detector(*made.cache, font_detector::FontBackboneKind::ResNet50, 1))
      std::abort();
    made.detector = std::make_unique<FontDetector>(FontDetector::load(cached_hf_files(made.cache->cache_dir()), true).value());
    return made;
  }();
  return s;
}

void font_resnet50_8x512_vs_pytorch(benchmark::State& state) {
  FontSetup& s = font_setup();
  // Without this guard autograd could record the forward and keep its intermediate tensors, adding
  // time and memory to our side.
  at::NoGradGuard no_grad;
  const at::Tensor x = at::rand({8, 3, 512, 512});
  // The 8 and 512 in the command repeat the batch and side of x; change them together, or the two
  // sides run different work.
  const std::string command = fmt::format("/usr/bin/python3 '{}/ml/tests/ref/font_resnet_ref.py' --bench '{}' 50 8 512 1",
                                          VELUMI_SOURCE_DIR,
                                          cached(*s.cache, font_detector::kRepository, font_detector::kWeightsFile));
  bench::versus_pytorch(state, [&] { benchmark::DoNotOptimize(s.detector->model().forward(x, false).value()); }, command);
  state.counters["threads"] = at::get_num_threads();
}
BENCHMARK(font_resnet50_8x512_vs_pytorch)->Unit(benchmark::kMillisecond)->Iterations(3);

// The sizes fit together: 224 / 16 gives 14 × 14 = 196 patches per crop, and 768 / 12 gives 64
// values per head. The vocabulary ends at 6000, which puts the end id below out of a row's reach
// and keeps the amount of decoding independent of the random weights.
manga_ocr::testing::SyntheticMangaOcr vit_base() {
  manga_ocr::testing::SyntheticMangaOcr m;
  m.image_size = 224, m.patch_size = 16, m.hidden = 768, m.heads = 12, m.encoder_layers = 12;
  m.encoder_intermediate = 3072, m.decoder_layers = 2, m.decoder_intermediate = 3072, m.vocab_size = 6000;
  m.max_position_embeddings = 512, m.max_length = 20;
  m.eos_token_id = 1000000;  // never produced: every row runs the 20 steps
  return m;
}

// As in FontSetup, the model is declared after the cache so that it is destroyed first.
struct MangaSetup {
  std::unique_ptr<testing::TempHfCache> cache;
  std::unique_ptr<MangaOcr> ocr;
};

MangaSetup& manga_setup() {
  static MangaSetup s = [] {
    MangaSetup made;
    made.cache = std::make_unique<testing::TempHfCache>(testing::TempHfCache::create().value());
    if (!manga_ocr::testing::add_synthetic_manga_ocr(*made.cache, vit_base(), 1)) std::abort();
    made.ocr = std::make_unique<MangaOcr>(MangaOcr::load(cached_hf_files(made.cache->cache_dir()), true).value());
    return made;
  }();
  return s;
}

void manga_vit_base_generate_8_vs_pytorch(benchmark::State& state) {
  MangaSetup& s = manga_setup();
  at::NoGradGuard no_grad;
  const at::Tensor x = at::rand({8, 3, 224, 224});
  // The script reads the same weights and configuration files that our model was loaded from; its
  // 8 has to match the batch of x.
  const std::string command =
      fmt::format("/usr/bin/python3 '{}/ml/tests/ref/manga_ocr_ref.py' --bench '{}' '{}' 8 1", VELUMI_SOURCE_DIR,
                  cached(*s.cache, manga_ocr::kRepository, manga_ocr::kWeightsFile),
                  cached(*s.cache, manga_ocr::kRepository, manga_ocr::kConfigFile));
  // Overwritten by each of our runs, so the counter shows the last one. Row 0 can speak for all
  // eight, since no row can stop early.
  std::size_t steps = 0;
  bench::versus_pytorch(state, [&] {
    auto rows = s.ocr->model().generate(x).value();
    steps = rows[0].size() - 1;
  }, command);
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["threads"] = at::get_num_threads();
}
BENCHMARK(manga_vit_base_generate_8_vs_pytorch)->Unit(benchmark::kMillisecond)->Iterations(3);

// A 1600 × 2400 page with 20 text nodes of 40–477 × 300–91 pixels (the
// crops below) in four rows.
struct TextPage {
  app::store::DecodedImage source;
  std::vector<core::Transform> boxes;
};

// One page shared by both engine benchmarks, so their inputs are the same. The pixel bytes follow
// a fixed pattern that repeats every 256 bytes, or 64 RGBA pixels, so runs are repeatable.
const TextPage& text_page() {
  static const TextPage page = [] {
    TextPage p{{1600, 2400, image::kRgba8, std::vector<std::uint8_t>(std::size_t{1600} * 2400 * 4)}, {}};
    for (std::size_t k = 0; k < p.source.pixels.size(); ++k) p.source.pixels[k] = static_cast<std::uint8_t>((k * 31) % 256);
    // Five columns 310 apart and four rows 560 apart. Node 7 is in column 2, row 1: x = 20 + 620 =
    // 640, y = 40 + 560 = 600, width 40 + 161 = 201, height 300 - 77 = 223. The remainder by 12
    // holds widths to 293, under the column spacing, so neighbours don't overlap and the last
    // column, starting at 1260, stays inside the 1600 pixels.
    for (std::uint32_t i = 0; i < 20; ++i)
      p.boxes.push_back(core::Transform{static_cast<float>(20 + (i % 5) * 310), static_cast<float>(40 + (i / 5) * 560),
                                        static_cast<float>(40 + 23 * (i % 12)), static_cast<float>(300 - 11 * i), 0});
    return p;
  }();
  return page;
}

void manga_ocr_engine_page_of_20_nodes(benchmark::State& state) {
  MangaSetup& s = manga_setup();
  bench::EnginePage page(text_page().source, text_page().boxes);
  const app::pipeline::engines::MangaOcrEngine engine(*s.ocr);
  // The braces say which log records carry the forward's time: the target, then the record's name.
  // They have to match what the model logs.
  bench::engine_page_versus_forward_spans(state, page, engine, {std::string(manga_ocr::kLogTarget), "forward"});
}
// Wall time, because CPU time by default covers only the main thread and would miss work done on
// the pool's threads.
BENCHMARK(manga_ocr_engine_page_of_20_nodes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void font_engine_page_of_20_nodes(benchmark::State& state) {
  FontSetup& s = font_setup();
  bench::EnginePage page(text_page().source, text_page().boxes);
  const app::pipeline::engines::GlintpostFontEngine engine(*s.detector);
  // Here the time is one field of a larger timing record, so the field's name is given as well.
  bench::engine_page_versus_forward_spans(
      state, page, engine, {std::string(font_detector::kLogTarget), "font detector timings", "forward_ms"});
}
BENCHMARK(font_engine_page_of_20_nodes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 20 crops of a page, of the sizes text regions have.
std::vector<image::DecodedImage> page_crops() {
  std::vector<image::DecodedImage> crops;
  for (std::uint32_t i = 0; i < 20; ++i) {
    // Crops go from narrow and tall to wide and low: 40 × 300 for the first, 477 × 91 for the
    // last. Both models therefore resize from many shapes.
    const std::uint32_t w = 40 + 23 * i, h = 300 - 11 * i;
    image::DecodedImage crop{w, h, image::kRgba8, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    // Adding i shifts the pattern, so no two crops begin with the same bytes.
    for (std::size_t k = 0; k < crop.pixels.size(); ++k) crop.pixels[k] = static_cast<std::uint8_t>((k * 31 + i) % 256);
    crops.push_back(std::move(crop));
  }
  return crops;
}

// Times four stages one after another in each iteration and reports a median for each. No network
// runs: the font outputs and token ids are made up beforehand, so only the surrounding work is
// measured.
void recognition_page_of_20_crops(benchmark::State& state) {
  const std::vector<image::DecodedImage> crops = page_crops();
  const manga_ocr::PreprocessorConfig preprocessor{224, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, true, true};
  std::vector<float> outputs(20 * font_detector::kOutputColumnCount);
  // Spreads the values over -5.00 to 4.99; k = 1 gives 919 / 100 - 5 = 4.19. As 7919 shares no
  // factor with 1000, any thousand neighbours are distinct before scaling, so ranking them meets
  // few ties.
  for (std::size_t k = 0; k < outputs.size(); ++k) outputs[k] = static_cast<float>((k * 7919) % 1000) / 100.0f - 5.0f;
  const std::vector<font_detector::FontLabelEntry> labels(6150, font_detector::FontLabelEntry{"font.ttf", "ja", true});
  auto tokenizer = HfTokenizer::from_json(
      R"({"model": {"type": "WordPiece", "vocab": {"[CLS]": 0, "[SEP]": 1, "あ": 2, "…": 3, "a": 4, "・": 5}}})");
  // Every id must exist in the six-entry vocabulary above, so they stay within 0 to 5.
  const std::vector<std::uint32_t> ids = {0, 2, 3, 4, 5, 2, 2, 3, 4, 5, 2, 3, 4, 5, 2, 3, 4, 5, 2, 4, 1};
  std::vector<double> manga_ms, font_ms, decode_ms, post_ms;
  auto since = [](auto start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  at::NoGradGuard no_grad;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(manga_ocr::preprocess_images(crops, preprocessor, c10::Device(c10::kCPU), at::kFloat));
    manga_ms.push_back(since(start));
    start = std::chrono::steady_clock::now();
    // A grain of 1 lets the crops be split as finely as the thread count allows. Each index reads
    // its own crop and writes nothing shared, so the chunks need no locking.
    at::parallel_for(0, 20, 1, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i)
        benchmark::DoNotOptimize(font_detector::preprocess_font_crop(512, crops[static_cast<std::size_t>(i)]));
    });
    font_ms.push_back(since(start));
    start = std::chrono::steady_clock::now();
    // Declared outside the decode loop because the next stage needs the strings; decoding them
    // there would count it in the post-processing time.
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 20; ++i) {
      // The outputs lie end to end, so crop i's values start at i times the column count.
      benchmark::DoNotOptimize(font_detector::decode_font_outputs(
          std::span<const float>(outputs).subspan(i * font_detector::kOutputColumnCount, font_detector::kOutputColumnCount),
          100, 1, labels));
      texts.push_back(tokenizer->decode(ids, true));
    }
    decode_ms.push_back(since(start));
    start = std::chrono::steady_clock::now();
    for (const std::string& text : texts) benchmark::DoNotOptimize(manga_ocr::post_process(text));
    post_ms.push_back(since(start));
  }
  // Sorts the caller's vector in place and takes the middle element, index 2 of 5 runs. It needs
  // at least one sample.
  auto median = [](std::vector<double>& v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
  };
  // Each figure is for the whole page of 20 crops, not for one crop.
  state.counters["manga_preprocess_ms"] = median(manga_ms);
  state.counters["font_preprocess_ms"] = median(font_ms);
  state.counters["decode_ms"] = median(decode_ms);
  state.counters["post_process_ms"] = median(post_ms);
}
BENCHMARK(recognition_page_of_20_crops)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
