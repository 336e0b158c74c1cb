// Decoding a comic page and making its thumbnail: the work of every page
// import and of the first thumbnail request.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/image/decode.h"
#include "base/image/encode.h"
#include "base/image/resize.h"

namespace {

using velumi::image::DecodedImage;

// A 1600x2400 page: a paper-coloured gradient with dark diagonal strokes
// and sparse dots, so the encoder has edges to work on as in a scan
// (about 1 MiB at quality 90, the size of a typical page).
DecodedImage synthetic_page() {
  constexpr std::uint32_t kWidth = 1600, kHeight = 2400;
  DecodedImage page{kWidth, kHeight, velumi::image::kRgb8, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 3)};
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const bool stroke = ((x / 7 + y / 11) % 23 == 0) || (seed >> 25) == 0;
      const auto paper = static_cast<std::uint8_t>(235 - (x + y) / 80);
      std::uint8_t* p = page.pixels.data() + (std::size_t{y} * kWidth + x) * 3;
      p[0] = p[1] = p[2] = stroke ? 20 : paper;
    }
  return page;
}

const std::vector<std::uint8_t>& page_jpeg() {
  static const std::vector<std::uint8_t> jpeg = velumi::image::encode_jpeg(synthetic_page(), 90).value();
  return jpeg;
}

void BM_DecodeJpegPage(benchmark::State& state) {
  const auto& jpeg = page_jpeg();
  for (auto _ : state) {
    auto image = velumi::image::decode_image(jpeg);
    if (!image) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image);
  }
  state.SetLabel("1600x2400 JPEG, " + std::to_string(jpeg.size() / 1024) + " KiB");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeJpegPage)->Unit(benchmark::kMillisecond);

void BM_ThumbnailFromPage(benchmark::State& state) {
  const DecodedImage page = velumi::image::to_rgba8(velumi::image::decode_image(page_jpeg()).value());
  const auto size = velumi::image::fit_within(page.width, page.height, 320);
  const auto filter = static_cast<velumi::image::ResizeFilter>(state.range(0));
  for (auto _ : state) {
    auto thumbnail = velumi::image::resize_rgba8(page, size.width, size.height, filter);
    benchmark::DoNotOptimize(thumbnail);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThumbnailFromPage)
    ->ArgName("filter")
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond);

}  // namespace
