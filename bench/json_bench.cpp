// JSON reading throughput on a scene-sized body (~10 MB of text nodes with
// polygons, styles and font predictions): our body reader straight into
// records, our value tree, the value reader, and nlohmann's parse of the same
// bytes for comparison.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/read.h"
#include "base/json/value.h"
#include "core/protocol/text_readers.h"

namespace {

using namespace velumi;

// The only record these benchmarks build. Its anonymous namespace closes before the reader below,
// because a specialisation of `velumi::json::Reader` must be declared in a namespace that encloses
// the template.
struct Batch {
  std::vector<core::TextData> nodes;
};

}  // namespace

template <>
struct velumi::json::Reader<Batch> {
  static Batch read(Source& src) {
    // Position in this table is the index `read_record` hands to the callback below.
    static constexpr MemberSpec members[] = {{"nodes", Presence::required}};
    Batch out;
    // The index is ignored because the table has one entry; a second member would need a branch on
    // it here.
    read_record(src, {"Batch", members}, [&](std::size_t) {
      read_list(src, [&](std::size_t) { out.nodes.push_back(Reader<core::TextData>::read(src)); });
    });
    return out;
  }
};

namespace {

// Built on the first call and then shared, so all four benchmarks work on the same bytes.
const std::string& body() {
  static const std::string text = [] {
    std::string out = R"({"nodes":[)";
    // The size is tested before each node is added, so the text ends slightly above 10,000,000
    // bytes and never in the middle of a node.
    for (int k = 0; out.size() < 10'000'000; ++k) {
      if (k) out += ',';
      out += fmt::format(
          R"({{"confidence":0.{0},"sourceLang":"ja","sourceDirection":"vertical","renderedDirection":"horizontal",)"
          R"("linePolygons":[[[{0}.5,12.25],[{1}.75,12.25],[{1}.75,88.5],[{0}.5,88.5]],[[{0}.5,92.0],[{1}.0,92.0],[{1}.0,160.5],[{0}.5,160.5]]],)"
          R"("rotationDeg":-1.5,"detectedFontSizePx":24.0,"detector":"comic-text-detector",)"
          R"("text":"\u3053\u3093\u306b\u3061\u306f {0}","translation":"Hello there, number {0}! \"quoted\"",)"
          R"("style":{{"fontFamilies":["Anime Ace","Noto Sans"],"fontSize":24,"color":[0,0,0,255],"effect":"bold",)"
          R"("stroke":{{"enabled":true,"color":[255,255,255,255],"widthPx":2.5}},"textAlign":"center"}},)"
          R"("fontPrediction":{{"topFonts":[{{"index":12,"score":0.8}},{{"index":40,"score":0.1}}],)"
          R"("namedFonts":[{{"index":12,"name":"Anime Ace","language":"en","probability":0.8,"serif":false}}],)"
          R"("direction":"vertical","textColor":[0,0,0],"strokeColor":[255,255,255],"fontSizePx":23.5,)"
          R"("strokeWidthPx":2.0,"lineHeight":1.2,"angleDeg":0}},)"
          R"("sprite":"{2}","spriteTransform":{{"x":10,"y":20.5,"width":300,"height":120,"rotationDeg":0}},"lockLayoutBox":false}})",
          k % 1000, k % 1000 + 100, std::string(64, "0123456789abcdef"[k % 16]));
    }
    out += "]}";
    return out;
  }();
  return text;
}

void BM_ReadBodyIntoRecords(benchmark::State& state) {
  // Fetched before the loop, which keeps building the text out of the timing.
  const std::string& text = body();
  for (auto _ : state) {
    auto batch = json::read_body<Batch>(text);
    if (!batch) state.SkipWithError(batch.error().to_string().c_str());
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadBodyIntoRecords)->Unit(benchmark::kMillisecond);

void BM_ParseValueTree(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    auto tree = json::parse(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValueTree)->Unit(benchmark::kMillisecond);

void BM_ReadValueIntoRecords(benchmark::State& state) {
  const std::string& text = body();
  // Parsed once outside the loop, so only the step from tree to records is timed.
  const json::Value tree = json::parse(text).value();
  for (auto _ : state) {
    auto batch = json::read_value<Batch>(tree);
    if (!batch) state.SkipWithError(batch.error().message.c_str());
    benchmark::DoNotOptimize(batch);
  }
  // Counts the bytes of the source text, although the loop reads the tree, so that the rate
  // compares directly with the other three.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadValueIntoRecords)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    // nlohmann reports malformed input by throwing, so there is no result to test here.
    auto tree = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
