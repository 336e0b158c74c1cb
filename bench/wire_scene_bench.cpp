// Writing the scene snapshot ("/scene.json") and reading operations back:
// the snapshot is written in one pass into the reply buffer, so its cost
// should grow with the text alone.
#include <benchmark/benchmark.h>

#include <string>

#include "core/protocol/op_readers.h"
#include "core/protocol/op_writers.h"
#include "core/protocol/scene_writers.h"
#include "core/scene/scene.h"

namespace {

using namespace velumi;
using namespace velumi::core;

// Each page holds its source image node first and then the text nodes, so a page with 20 texts has
// 21 nodes and the 50-page run writes 1050.
Scene scene_of(int pages, int texts_per_page) {
  Scene scene = Scene::create();
  scene.project.name = "bench";
  for (int p = 0; p < pages; ++p) {
    Page page{PageId::generate(), "page " + std::to_string(p), 1600, 2400, {}};
    Node source{NodeId::generate(), Transform{0, 0, 1600, 2400, 0}, true,
                ImageData{ImageRole::source, BlobRef(std::string(64, 'a')), 1.0f, 1600, 2400, std::nullopt}};
    // The key must be the node's own id: applying a fresh AddPage refuses a page whose node sits
    // under another identifier.
    page.nodes.push_back(source.id, source);
    for (int t = 0; t < texts_per_page; ++t) {
      TextData d;
      d.confidence = 0.93f;
      d.text = "吹き出しのテキスト";
      d.translation = "The text of the balloon";
      d.line_polygons = std::vector<LinePolygon>{{{{10.5f, 20}, {110, 20}, {110, 44.25f}, {10.5f, 44.25f}}}};
      d.style = TextStyle{{"Anime Ace"}, 24.0f, {0, 0, 0, 255}, std::nullopt, TextStrokeStyle{}, TextAlign::center};
      // Texts step right by 12.5 and overlap, the twentieth starting at x = 237.5.
      Node node{NodeId::generate(), Transform{12.5f * t, 40, 200, 120, 0}, true, d};
      page.nodes.push_back(node.id, node);
    }
    scene.pages.push_back(page.id, page);
  }
  return scene;
}

void BM_SceneSnapshot(benchmark::State& state) {
  const Scene scene = scene_of(static_cast<int>(state.range(0)), 20);
  std::string out;
  for (auto _ : state) {
    // Clearing the one string rather than making a new one lets later iterations reuse its
    // storage, so they mostly time the writing and not the buffer's growth.
    out.clear();
    protocol::serialize_scene_snapshot(out, 1, scene);
    benchmark::DoNotOptimize(out.data());
  }
  // The scene is const and the other argument fixed, so the size of the last snapshot stands for
  // each iteration's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_SceneSnapshot)->Arg(1)->Arg(50);

void BM_ReadAddPageOp(benchmark::State& state) {
  const Scene scene = scene_of(1, 20);
  // The text is made once, outside the loop, so only parsing is timed; the operation is never
  // applied to a scene.
  const std::string text = protocol::op_to_json(Op::AddPage{scene.pages.value_at(0), 0});
  for (auto _ : state) benchmark::DoNotOptimize(protocol::parse_json_body_op(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadAddPageOp);

}  // namespace
