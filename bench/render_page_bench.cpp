// Page rendering on the installed fonts: a 1600 × 2400 page with 30 ellipse balloons and 30 blocks
// of about 60 characters (every fourth one vertical Japanese), with the bubble mask (balloon text
// areas and the balloon search) and without it (plain search in the blocks' own boxes).
// Counters: milliseconds per balloon, layouts and renders per block, the process's peak memory.
//
//   cmake -S . -B build -DVELUMI_BENCH=ON && cmake --build build --target render_page_bench
//   build/bench/render_page_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "app/renderer/font_book.h"
#include "app/renderer/render_page.h"
#include "base/log/log.h"

namespace {

namespace fs = std::filesystem;
using namespace velumi;

constexpr std::uint32_t kWidth = 1600, kHeight = 2400;
// The mask stores balloon numbers in one byte, so the product of these two must stay at or below
// 255; 5 × 6 gives 30.
constexpr int kColumns = 5, kRows = 6;

// Counts the layouts and renders the renderer logs at debug level.
class CountingSink : public log::Sink {
 public:
  // Matches the exact message text, so renaming either message in the renderer leaves its counter
  // at zero.
  void write(const log::Record& record) override {
    if (record.message == "layout_size") ++layouts;
    else if (record.message == "render") ++renders;
  }
  std::size_t layouts = 0, renders = 0;
};

struct Page {
  image::DecodedImage base, mask;
  std::vector<app::RenderInput> inputs;
};

Page make_page() {
  Page page;
  // 255 in all four channels makes an opaque white page; widening to size_t first keeps the byte
  // count out of 32-bit arithmetic.
  page.base = {kWidth, kHeight, image::kRgba8, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4, 255)};
  page.mask = {kWidth, kHeight, image::kGrey8, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight, 0)};
  const std::string english[] = {
      "I never thought I'd see the day you came back to this town.",
      "Wait, wait, wait! That's not what I meant at all, you know?!",
      "If we hurry we can still catch the last train out of here.",
  };
  const std::string japanese = "どうしてそんなことを言うの？あなたのことを信じていたのに、もう遅いよ。";
  const float cell_w = float(kWidth) / kColumns, cell_h = float(kHeight) / kRows;
  for (int i = 0; i < kColumns * kRows; ++i) {
    // Centre of cell i, filled row by row: with 320 × 400 cells, i = 7 is column 2, row 1, so the
    // centre is (800, 600).
    const float cx = (float(i % kColumns) + 0.5f) * cell_w, cy = (float(i / kColumns) + 0.5f) * cell_h;
    // Radii of 144 and 168 stay below the half cell of 160 and 200, so balloons never touch and
    // the loops below stay inside the page.
    const float rx = cell_w * 0.45f, ry = cell_h * 0.42f;
    for (int y = int(cy - ry); y <= int(cy + ry); ++y)
      for (int x = int(cx - rx); x <= int(cx + rx); ++x) {
        const float dx = (x + 0.5f - cx) / rx, dy = (y + 0.5f - cy) / ry;
        // Numbers run from 1 to 30 because 0 marks the background.
        if (dx * dx + dy * dy <= 1) page.mask.pixels[std::size_t(y) * kWidth + x] = static_cast<std::uint8_t>(i + 1);
      }
    app::RenderInput input;
    input.node_id = core::NodeId::generate();
    const bool vertical = i % 4 == 3;
    input.text = vertical ? japanese : english[i % 3];
    // Both box shapes fit inside the ellipse, corners included: for the vertical one, (60/144)² +
    // (150/168)² is about 0.97.
    input.box = vertical ? renderer::RectF{cx - 60, cy - 150, 120, 300} : renderer::RectF{cx - 110, cy - 60, 220, 120};
    page.inputs.push_back(std::move(input));
  }
  return page;
}

std::shared_ptr<app::FontBook> font_book() {
  static const fs::path root = fs::temp_directory_path() / "velumi-render-page-bench";
  // Built once per process and shared by both benchmarks, before any timed loop.
  static auto book = *app::FontBook::create({.data_root = root});
  return book;
}

void render_page(benchmark::State& state, bool with_mask) {
  const auto fonts = font_book();
  const Page page = make_page();
  auto sink = std::make_shared<CountingSink>();
  log::SinkGuard guard(sink);
  // The counted records are at debug level, so without this the layout and render counters would
  // stay at zero.
  log::set_filter("info,velumi_renderer=debug");
  std::size_t blocks = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto rendered = app::render_page(*fonts, page.base, nullptr, with_mask ? &page.mask : nullptr, kWidth, kHeight,
                                     page.inputs, {});
    blocks += rendered.blocks.size();
    benchmark::DoNotOptimize(rendered.image.pixels.data());
    // Read while `rendered` is still alive, so freeing the page is left out of ms_per_balloon,
    // though the library's own iteration time includes it.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  log::set_filter("info");
  const double iterations = double(state.iterations());
  // Ten iterations taking 6 seconds in total give 6000 / (10 × 30) = 20 ms.
  state.counters["ms_per_balloon"] = seconds * 1000.0 / (iterations * kColumns * kRows);
  state.counters["layouts_per_block"] = double(sink->layouts) / (iterations * kColumns * kRows);
  state.counters["renders_per_block"] = double(sink->renders) / (iterations * kColumns * kRows);
  state.counters["blocks_rendered"] = double(blocks) / iterations;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB. It is the peak since the process started, so the later
  // benchmark's figure also covers the earlier one; run one alone with a filter to compare them.
  state.counters["peak_rss_mb"] = double(usage.ru_maxrss) / 1024.0;
}

void BM_RenderPageWithBubbleMask(benchmark::State& state) { render_page(state, true); }
void BM_RenderPageWithoutBubbleMask(benchmark::State& state) { render_page(state, false); }

BENCHMARK(BM_RenderPageWithBubbleMask)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderPageWithoutBubbleMask)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
