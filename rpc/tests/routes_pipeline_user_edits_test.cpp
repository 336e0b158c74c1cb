// A translation job over a real loopback connection while the user edits
// its page through "/history/apply": the user's line and deletion stand,
// the other block is translated, and the job's warning event says how many
// blocks it left as edited while the job itself completes.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <variant>
#include <vector>

#include "app/pipeline/engine/engine.h"
#include "core/protocol/op_writers.h"
#include "core/tests/scene_fixtures.h"
#include "rpc/tests/routes_pipeline_fixture.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using core::testing::nid;

// In place of the translation engine: holds its run until released, then
// translates every text node of its snapshot.
class HeldTranslator final : public app::pipeline::Engine {
 public:
  Result<std::vector<core::Op>> run(const app::pipeline::EngineCtx& ctx) const override {
    entered.set_value();
    release.wait();
    std::vector<core::Op> ops;
    int n = 0;
    for (const auto& [id, node] : ctx.scene.page(ctx.page)->nodes) {
      if (!std::holds_alternative<core::TextData>(node.kind)) continue;
      core::TextDataPatch patch;
      patch.translation = fmt::format("Hey there, friend number {}!", ++n);
      ops.push_back(core::Op::UpdateNode{.page = ctx.page, .id = id, .patch = {.data = patch}, .prev = {}});
    }
    return ops;
  }
  mutable std::promise<void> entered;
  std::shared_future<void> release;
};

class PipelineRoutesUserEdits : public testing::PipelineRoutesFixture {};

TEST_F(PipelineRoutesUserEdits, AnEditMadeWhileTheJobRanStaysAndTheWarningCountsIt) {
  open_new("Edits");
  std::vector<core::Node> blocks;
  for (std::uint8_t n : {1, 2, 3}) blocks.push_back(core::testing::text_node(nid(n), "old line"));
  const core::PageId page = add_source_page(8, 8, std::move(blocks));

  auto engine = std::make_shared<HeldTranslator>();
  std::promise<void> release;
  engine->release = release.get_future().share();
  std::future<void> entered = engine->entered.get_future();
  {
    std::unique_lock lock(app().engines().mutex);
    app().engines().by_id["llm"] = engine;
  }
  auto events = running_.state->bus()->subscribe_from(0);
  const std::string id = start(R"({"steps":["llm"]})");
  ASSERT_EQ(entered.wait_for(60s), std::future_status::ready);

  core::TextDataPatch mine;
  mine.translation = std::string("My own line for block two");
  const core::Op edit = core::Op::UpdateNode{.page = page, .id = nid(2), .patch = {.data = mine}, .prev = {}};
  // As the interface sends it: with the node and its place.
  const core::Op removal =
      core::Op::RemoveNode{.page = page, .id = nid(3), .prev_node = core::testing::text_node(nid(3), "old line"), .prev_index = 3};
  EXPECT_EQ(post("/history/apply", core::protocol::op_to_json(edit)).status, 200);
  EXPECT_EQ(post("/history/apply", core::protocol::op_to_json(removal)).status, 200);
  release.set_value();
  EXPECT_EQ(wait_finished(id).status, app::JobStatus::completed);

  const core::Scene scene = app().current_project()->scene();
  const auto& nodes = scene.page(page)->nodes;
  auto translation = [&](std::uint8_t n) { return std::get<core::TextData>(nodes.find(nid(n))->kind).translation; };
  EXPECT_EQ(translation(1), "Hey there, friend number 1!");
  EXPECT_EQ(translation(2), "My own line for block two");
  EXPECT_EQ(nodes.find(nid(3)), nullptr);

  std::vector<app::events::JobWarning> warnings;
  for (auto polled = events.try_recv(); auto* item = std::get_if<app::BusItem>(&polled); polled = events.try_recv())
    if (const auto* warning = std::get_if<app::events::JobWarning>(&item->second); warning && warning->job_id == id)
      warnings.push_back(*warning);
  EXPECT_EQ(warnings, (std::vector{app::events::JobWarning{.job_id = id,
                                                           .page_index = 0,
                                                           .total_pages = 1,
                                                           .step_id = "llm",
                                                           .message = "1 block was edited while the job ran and was "
                                                                      "left as edited"}}));
}

}  // namespace
}  // namespace velumi::rpc
