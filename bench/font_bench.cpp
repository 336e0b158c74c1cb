// Fonts on the installed system fonts:
//   - `shape_script_runs` over a page of mixed English, Japanese and symbol
//     text, against HarfBuzz called directly on the same runs and fonts
//     (one HarfBuzz font per face made once, a fresh buffer per run), one
//     after the other in each iteration; the medians and their ratio become
//     counters;
//   - `FontBook::create` (fontconfig's listing of the installed fonts, the
//     fallback faces, the Google Fonts catalogue and cache scan);
//   - `FontBook::list_fonts` (every face and every catalogue variant, with a
//     file-system query per variant).
//
//   build/bench/font_bench --benchmark_filter=shape
#include <benchmark/benchmark.h>
#include <hb.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/renderer/font_book.h"
#include "renderer/font/font_loading.h"
#include "renderer/shape/shaping.h"

namespace {

namespace fs = std::filesystem;
using velumi::renderer::Font;

// Six rounds of seven blocks. Neighbouring blocks change script or bring in symbols, so the text
// breaks into many short runs instead of a few long ones.
std::string page_text() {
  const std::string blocks[] = {
      "WHAT DO YOU THINK YOU'RE DOING?! ",
      "あの人はもう帰ってこないよ。 ",
      "Wait... \u2605 that's not what I meant! ",
      "「ちょっと待って！」 ",
      "I'll never forgive you for this, not in a hundred years. ",
      "東京タワーの上で会おう。 ",
      "Ha ha ha! \u2665\u2665 ",
  };
  std::string text;
  for (int i = 0; i < 6; ++i)
    for (const std::string& block : blocks) text += block;
  return text;
}

// The path is fixed, so the books made here all share one data root.
velumi::app::FontBookOptions bench_options() {
  velumi::app::FontBookOptions options;
  options.data_root = fs::temp_directory_path() / "velumi-font-bench";
  return options;
}

// `list` points into `owned`, so `owned` must not grow or be reassigned once `list` is filled.
struct Fonts {
  std::shared_ptr<velumi::app::FontBook> book;
  std::vector<Font> owned;
  std::vector<const Font*> list;
};

Fonts& page_fonts() {
  static Fonts fonts = [] {
    Fonts out;
    out.book = velumi::app::FontBook::create(bench_options()).value();
    auto db = out.book->lock_database().value();
    // A family that isn't installed is skipped, so the list may be shorter than two; the shaping
    // benchmark checks for that.
    for (const char* family : {"Noto Sans CJK JP", "Symbola"}) {
      auto name = velumi::app::postscript_name_for_family(db->face_records(), family);
      if (name) out.owned.push_back(velumi::renderer::load_face_by_postscript_name(*db, *name).value());
    }
    // Filled only after the last push_back, which could have moved the fonts. Returning the struct
    // keeps the vector's storage, so the pointers stay valid.
    for (const Font& font : out.owned) out.list.push_back(&font);
    return out;
  }();
  return fonts;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void shape_page_versus_harfbuzz(benchmark::State& state) {
  Fonts& fonts = page_fonts();
  if (fonts.list.size() < 2) {
    state.SkipWithError("Noto Sans CJK JP and Symbola are needed");
    return;
  }
  const std::string text = page_text();
  velumi::renderer::ShapingOptions options;
  options.font_size = 24;

  // The same runs, fonts and script tags, cut once; HarfBuzz fonts made once.
  struct RunSlice {
    std::size_t begin, length;
    hb_font_t* font;
    hb_script_t script;
  };
  std::vector<hb_font_t*> hb_fonts;
  // Same order as fonts.list, so one index serves both.
  for (const Font* font : fonts.list) hb_fonts.push_back(hb_font_create(font->shaping_face()));
  std::vector<RunSlice> slices;
  {
    auto runs = velumi::renderer::shape_script_runs(text, fonts.list, options).value();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      // Clusters are byte offsets into the text. The smallest one marks where the run begins, as
      // the first glyph need not have it.
      const std::size_t begin = runs[i].glyphs.empty() ? 0 : runs[i].glyphs.front().cluster;
      std::size_t first = begin;
      for (const auto& glyph : runs[i].glyphs) first = std::min<std::size_t>(first, glyph.cluster);
      // A run ends where the next one begins, and the last at the end of the text. If run 0 starts
      // at 0 and the smallest cluster of run 1 is 33, the slice is 33 bytes from 0.
      std::size_t end = text.size();
      if (i + 1 < runs.size())
        for (const auto& glyph : runs[i + 1].glyphs) end = std::min<std::size_t>(end, glyph.cluster);
      // Looks up the font by address, which works because the shaper was given these same
      // pointers.
      const std::size_t font = std::find(fonts.list.begin(), fonts.list.end(), runs[i].glyphs.front().font) -
                               fonts.list.begin();
      // A run without a script is marked invalid, and `direct` then keeps HarfBuzz's guess.
      slices.push_back({first, end - first, hb_fonts[font],
                        runs[i].script ? hb_script_from_string(runs[i].script->data(), 4) : HB_SCRIPT_INVALID});
    }
  }
  auto direct = [&] {
    std::vector<std::vector<float>> out;
    for (const RunSlice& slice : slices) {
      hb_buffer_t* buffer = hb_buffer_create();
      // The slice is passed as the whole text, so HarfBuzz sees no context from neighbouring runs.
      hb_buffer_add_utf8(buffer, text.data() + slice.begin, static_cast<int>(slice.length), 0,
                         static_cast<int>(slice.length));
      // The guess fills in script, language and direction. The two calls after it override
      // direction and, where known, script, so the language is what remains of it.
      hb_buffer_guess_segment_properties(buffer);
      hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
      if (slice.script != HB_SCRIPT_INVALID) hb_buffer_set_script(buffer, slice.script);
      hb_shape(slice.font, buffer, nullptr, 0);
      unsigned int count = 0;
      const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
      std::vector<float>& advances = out.emplace_back(count);
      // Copied out because the positions belong to the buffer destroyed below. 0.024 is 24 / 1000:
      // in a face with 1000 units to the em, an advance of 500 becomes 12. These values aren't
      // compared with ours.
      for (unsigned int i = 0; i < count; ++i) advances[i] = static_cast<float>(positions[i].x_advance) * 0.024f;
      hb_buffer_destroy(buffer);
    }
    return out;
  };

  std::vector<double> ours, theirs;
  // The framework's own time covers only our shaper, since HarfBuzz runs while it is paused. Both
  // are also timed by hand with the same clock, and the counters come from those samples.
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(velumi::renderer::shape_script_runs(text, fonts.list, options));
    ours.push_back(ms_since(start));
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(direct());
    theirs.push_back(ms_since(start));
    state.ResumeTiming();
  }
  // The slices hold these pointers, so they are released only after the last call of `direct`.
  for (hb_font_t* font : hb_fonts) hb_font_destroy(font);
  std::ranges::sort(ours);
  std::ranges::sort(theirs);
  // The upper middle for an even count: of 4 sorted samples, the third.
  const double ours_ms = ours[ours.size() / 2], harfbuzz_ms = theirs[theirs.size() / 2];
  state.counters["ours_median_ms"] = ours_ms;
  state.counters["harfbuzz_median_ms"] = harfbuzz_ms;
  state.counters["ours_over_harfbuzz"] = harfbuzz_ms > 0 ? ours_ms / harfbuzz_ms : 0;
  state.counters["runs"] = static_cast<double>(slices.size());
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(shape_page_versus_harfbuzz)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Each book is a temporary, so its destruction is part of the time measured.
void font_book_create(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velumi::app::FontBook::create(bench_options()));
}
BENCHMARK(font_book_create)->Unit(benchmark::kMillisecond)->Iterations(5);

void font_book_list_fonts(benchmark::State& state) {
  // The book is made before the loop, so its creation stays out of the listing's time.
  Fonts& fonts = page_fonts();
  std::size_t entries = 0;
  for (auto _ : state) entries = fonts.book->list_fonts().value().size();
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(font_book_list_fonts)->Unit(benchmark::kMillisecond);

}  // namespace
