// Costs of the pipeline around the engines: the reading-order sort of a
// page's fresh detections, and the per-unit overhead of a job (the page
// check, the scene snapshot, the engine cache) with an engine that does
// nothing, as the scene grows.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "app/pipeline/job/pipeline_run.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "core/op/op.h"

namespace {

using namespace velumi;
using namespace velumi::app::pipeline;

void BM_ReadingOrderSort(benchmark::State& state) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> coordinate(0, 2000);
  std::vector<PendingTextNode> boxes;
  for (int i = 0; i < state.range(0); ++i) {
    float x = coordinate(random), y = coordinate(random);
    boxes.push_back(PendingTextNode{.bbox = {x, y, x + 80, y + 200}, .data = {}});
  }
  for (auto _ : state) {
    std::vector<PendingTextNode> nodes = boxes;
    sort_text_blocks_reading_order(nodes, ReadingOrder::rtl);
    benchmark::DoNotOptimize(nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadingOrderSort)->Arg(10)->Arg(50)->Arg(300);

class IdleEngine final : public Engine {
 public:
  Result<std::vector<core::Op>> run(const EngineCtx&) const override { return std::vector<core::Op>{}; }
};

Result<std::unique_ptr<Engine>> load_idle(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return std::make_unique<IdleEngine>();
}

constexpr ArtifactKind kBoxes[] = {ArtifactKind::TextBoxes};
const EngineInfo idle_info{.id = "idle", .name = "Idle", .needs = {}, .produces = kBoxes, .load = load_idle};

// One job over every page of a project whose pages carry 30 text nodes
// each; time per unit.
void BM_PipelineUnitOverhead(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("velumi-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto project = app::Project::create(dir, "bench");
  if (!project) {
    state.SkipWithError(project.error().to_string().c_str());
    return;
  }
  for (int p = 0; p < state.range(0); ++p) {
    core::Page page{core::PageId::generate(), "page", 1600, 2400, {}};
    for (int n = 0; n < 30; ++n) {
      core::TextData text;
      text.text = "元のテキスト";
      core::Node node{core::NodeId::generate(), core::Transform{10.0f * n, 20, 100, 50, 0}, true, text};
      page.nodes.push_back(node.id, std::move(node));
    }
    (void)(*project)->apply(core::Op::AddPage{.page = std::move(page), .at = static_cast<std::uint64_t>(p)});
  }
  app::App::Engines cache;
  PipelineRunInputs inputs;
  inputs.project = *project;
  inputs.engine_cache = &cache;
  inputs.lookup = [](std::string_view) -> Result<const EngineInfo*> { return &idle_info; };
  const PipelineJobRequest request{.steps = {"idle"}, .pages = std::nullopt, .options = {}};
  for (auto _ : state) benchmark::DoNotOptimize(run_pipeline(inputs, request));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  project->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PipelineUnitOverhead)->Arg(10)->Arg(100);

}  // namespace
