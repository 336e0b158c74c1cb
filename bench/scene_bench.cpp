// Cost of one node edit and its undo as the scene grows: pages and nodes are
// found through hash indexes, so the time per edit should not depend on the
// number of pages or nodes.

#include <benchmark/benchmark.h>

#include "core/op/op.h"
#include "core/scene/scene.h"

namespace {

using namespace velumi::core;

Scene build_scene(int pages, int nodes_per_page) {
  Scene scene = Scene::create();
  scene.pages.reserve(static_cast<std::size_t>(pages));
  for (int p = 0; p < pages; ++p) {
    Page page{PageId::generate(), "page " + std::to_string(p), 1600, 2400, {}};
    page.nodes.reserve(static_cast<std::size_t>(nodes_per_page));
    for (int n = 0; n < nodes_per_page; ++n) {
      TextData text;
      text.text = "元のテキスト";
      text.translation = "The translation of block " + std::to_string(n);
      Node node{NodeId::generate(), Transform{10.0f * n, 20.0f, 100, 50, 0}, true, text};
      page.nodes.push_back(node.id, std::move(node));
    }
    scene.pages.push_back(page.id, std::move(page));
  }
  return scene;
}

void BM_UpdateNodeAndInverse(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const int nodes = static_cast<int>(state.range(1));
  Scene scene = build_scene(pages, nodes);
  const Page& page = scene.pages.value_at(scene.pages.size() / 2);
  const NodeId node = page.nodes.key_at(page.nodes.size() / 2);

  TextDataPatch data;
  data.translation = std::string("An edited translation");
  NodePatch patch;
  patch.transform = Transform{12, 34, 120, 60, 0};
  patch.data = NodeDataPatch(data);
  const Op edit = Op::UpdateNode{page.id, node, patch, {}};

  for (auto _ : state) {
    Op op = edit;
    if (!scene.apply(op)) state.SkipWithError("edit refused");
    Op undo = op.inverse();
    if (!scene.apply(undo)) state.SkipWithError("undo refused");
    benchmark::DoNotOptimize(undo);
  }
  state.counters["nodes"] = static_cast<double>(pages) * nodes;
}
BENCHMARK(BM_UpdateNodeAndInverse)->Args({10, 10})->Args({1000, 100});

}  // namespace
