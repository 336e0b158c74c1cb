// The layered file export of one 1600×2400 page with 20 text layers:
// source, inpainted, segmentation mask, rendered composite and 20 sprites
// of 240×160 with anti-aliased-looking edges, with editable type on the
// text layers (argument 1) or pixels only (argument 0). Reports the file
// size and the process's peak resident memory (ru_maxrss) after the runs.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <random>

#include "psd/descriptor.h"
#include "psd/export.h"

namespace {

using velumi::image::DecodedImage;

// A page-like image: flat paper with noisy "ink" strokes, so PackBits
// meets both long runs and literals.
DecodedImage page_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  DecodedImage img{w, h, velumi::image::kRgba8, {}};
  img.pixels.assign(std::size_t{w} * h * 4, 255);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if ((x / 40 + y / 60) % 3 == 0) {
        std::uint8_t v = static_cast<std::uint8_t>(rng() & 0xFF);
        std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
        p[0] = v;
        p[1] = v;
        p[2] = static_cast<std::uint8_t>(v / 2);
      }
  return img;
}

DecodedImage sprite_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  DecodedImage img{w, h, velumi::image::kRgba8, {}};
  img.pixels.assign(std::size_t{w} * h * 4, 0);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 10; y + 10 < h; y += 2)
    for (std::uint32_t x = 10; x + 10 < w; ++x)
      if (rng() % 3 == 0) {
        std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
        p[3] = static_cast<std::uint8_t>(rng() & 0xFF);
      }
  return img;
}

void BM_PsdExportPage(benchmark::State& state) {
  const DecodedImage source = page_image(1600, 2400, 1);
  const DecodedImage inpainted = page_image(1600, 2400, 2);
  const DecodedImage rendered = page_image(1600, 2400, 3);
  DecodedImage mask{1600, 2400, velumi::image::kGrey8, std::vector<std::uint8_t>(1600 * 2400, 0)};
  for (std::size_t i = 0; i < mask.pixels.size(); i += 7) mask.pixels[i] = 255;
  std::vector<DecodedImage> sprites;
  for (std::uint32_t i = 0; i < 20; ++i) sprites.push_back(sprite_image(240, 160, 10 + i));

  velumi::psd::PsdDocument doc;
  doc.width = 1600;
  doc.height = 2400;
  doc.source_image = &source;
  doc.inpainted_image = &inpainted;
  doc.rendered_image = &rendered;
  doc.segment_mask = &mask;
  doc.font_names = {"AdobeInvisFont", "ArialMT"};
  for (std::uint32_t i = 0; i < 20; ++i) {
    std::string key = "sprite-" + std::to_string(i);
    doc.sprites[key] = &sprites[i];
    velumi::psd::PsdTextLayer layer;
    layer.label = "node-" + std::to_string(i);
    layer.text = "Some translated text " + std::to_string(i);
    layer.sprite_key = key;
    layer.font_index = 1;
    layer.x = static_cast<float>(60 + (i % 5) * 300);
    layer.y = static_cast<float>(80 + (i / 5) * 560);
    layer.box_width = 240;
    layer.box_height = 160;
    doc.text_layers.push_back(std::move(layer));
  }

  velumi::psd::PsdExportOptions options;
  options.include_type_data = state.range(0) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    auto written = velumi::psd::write_psd_document(out, doc, options);
    if (!written) state.SkipWithError(written.error().message().c_str());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // What the inputs alone hold, for comparison with the peak.
  state.counters["inputs_MB"] = (3.0 * 1600 * 2400 * 4 + 1600 * 2400 + 20.0 * 240 * 160 * 4) / 1e6;
}
BENCHMARK(BM_PsdExportPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// The editable type of one text layer: descriptors and engine data.
void BM_PsdTypeToolBlock(benchmark::State& state) {
  velumi::psd::PsdTypeData type_data;
  type_data.text = "Some translated text\nover two lines";
  type_data.font_names = {"AdobeInvisFont", "ArialMT", "NotoSansCJKjp-Regular"};
  type_data.font_index = 1;
  type_data.font_size = 24;
  type_data.box_width = 240;
  type_data.box_height = 160;
  type_data.bounds = {60, 80, 300, 240};
  type_data.transform = {1, 0, 0, 1, 60, 80};
  type_data.text_index = 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto block = velumi::psd::write_type_tool_block(type_data);
    bytes = block->size();
    benchmark::DoNotOptimize(block->data());
  }
  state.counters["block_KB"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(BM_PsdTypeToolBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
