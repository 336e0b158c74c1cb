// Decoding a comic page and making its thumbnail: the work of every page
// import and of the first thumbnail request. The page decode to RGBA is
// timed against Pillow decoding the same file (bench/ref/pil_decode.py),
// rounds of ours and Pillow's interleaved, with the ratios printed.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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

double median_ms(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

// The CPU time of this thread: both sides decode on one thread, and on a
// loaded machine waiting for a core inflates wall times unevenly.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Timing {
  double wall_ms, cpu_ms;
};

template <class F>
Timing time_ms(F&& step, int runs) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    step();
    cpu.push_back(thread_cpu_ms() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return {median_ms(std::move(wall)), median_ms(std::move(cpu))};
}

// Each iteration is one round: our straight RGBA decode, Pillow's decode and
// decode-to-RGBA (median of their own runs), and our old road (native
// decode, then `to_rgba8`). Counters are medians over the rounds, in wall
// time and (the `_cpu` ratios) in CPU time.
void BM_DecodeJpegPageToRgbaVsPillow(benchmark::State& state) {
  constexpr int kRuns = 15;
  const auto& jpeg = page_jpeg();
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("velumi-bench-page-" + std::to_string(::getpid()) + ".jpg");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                              static_cast<std::streamsize>(jpeg.size()));
  const std::string command = std::string("/usr/bin/python3 '") + VELUMI_SOURCE_DIR + "/bench/ref/pil_decode.py' '" +
                              file.string() + "' " + std::to_string(kRuns);
  std::vector<double> ours, old_road, pil_decode, pil_rgba, ours_cpu, pil_decode_cpu, pil_rgba_cpu;
  for (auto _ : state) {
    const Timing timing =
        time_ms([&] { benchmark::DoNotOptimize(velumi::image::decode_image_rgba8(jpeg)); }, kRuns);
    ours.push_back(timing.wall_ms);
    ours_cpu.push_back(timing.cpu_ms);
    state.PauseTiming();
    double decode_ms = 0, rgba_ms = 0, decode_cpu_ms = 0, rgba_cpu_ms = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      if (std::fscanf(pipe, "%lf %lf %lf %lf", &decode_ms, &rgba_ms, &decode_cpu_ms, &rgba_cpu_ms) != 4)
        state.SkipWithError("no Pillow timing");
      pclose(pipe);
    }
    pil_decode.push_back(decode_ms);
    pil_rgba.push_back(rgba_ms);
    pil_decode_cpu.push_back(decode_cpu_ms);
    pil_rgba_cpu.push_back(rgba_cpu_ms);
    old_road.push_back(time_ms(
        [&] { benchmark::DoNotOptimize(velumi::image::to_rgba8(velumi::image::decode_image(jpeg).value())); }, kRuns)
                           .wall_ms);
    state.ResumeTiming();
  }
  std::filesystem::remove(file);
  const double ours_ms = median_ms(ours), pil_decode_ms = median_ms(pil_decode), pil_rgba_ms = median_ms(pil_rgba);
  state.counters["ours_rgba_ms"] = ours_ms;
  state.counters["native_then_rgba_ms"] = median_ms(old_road);
  state.counters["pil_decode_ms"] = pil_decode_ms;
  state.counters["pil_rgba_ms"] = pil_rgba_ms;
  state.counters["ours_over_pil_decode"] = pil_decode_ms > 0 ? ours_ms / pil_decode_ms : 0;
  state.counters["ours_over_pil_rgba"] = pil_rgba_ms > 0 ? ours_ms / pil_rgba_ms : 0;
  const double ours_cpu_ms = median_ms(ours_cpu), pil_decode_cpu_ms = median_ms(pil_decode_cpu),
               pil_rgba_cpu_ms = median_ms(pil_rgba_cpu);
  state.counters["ours_over_pil_decode_cpu"] = pil_decode_cpu_ms > 0 ? ours_cpu_ms / pil_decode_cpu_ms : 0;
  state.counters["ours_over_pil_rgba_cpu"] = pil_rgba_cpu_ms > 0 ? ours_cpu_ms / pil_rgba_cpu_ms : 0;
  state.SetLabel("1600x2400 JPEG, " + std::to_string(jpeg.size() / 1024) + " KiB");
}
BENCHMARK(BM_DecodeJpegPageToRgbaVsPillow)->Unit(benchmark::kMillisecond)->Iterations(5);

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
