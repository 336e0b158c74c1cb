// The render an edit set off names that edit's epoch, and joins the edit's
// undo step even when another edit (B) was applied while the render ran:
// undoing B leaves the render, undoing the first edit takes it back. When B
// cannot be taken back from under the render (it deleted a node whose place
// the render's node moved), the render is a step of its own instead of
// B's.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "core/protocol/op_writers.h"
#include "core/tests/scene_fixtures.h"
#include "rpc/tests/gated_engine.h"
#include "rpc/tests/routes_pipeline_fixture.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using core::testing::nid;

class PipelineRenderStep : public testing::PipelineRoutesFixture {
 protected:
  // What the steps below change: the block's translation (empty when the
  // block is gone) and whether the held render's node is on the page.
  struct State {
    std::string translation;
    bool rendered = false;
    bool operator==(const State&) const = default;
    friend void PrintTo(const State& s, std::ostream* out) {
      *out << "{\"" << s.translation << "\", " << (s.rendered ? "rendered" : "not rendered") << "}";
    }
  };

  State state() {
    const core::Scene scene = app().current_project()->scene();
    State out;
    for (const auto& [id, node] : scene.page(page_)->nodes) {
      const auto* text = std::get_if<core::TextData>(&node.kind);
      if (!text) continue;
      if (text->text == "gated") out.rendered = true;
      if (id == nid(1)) out.translation = text->translation.value_or("");
    }
    return out;
  }

  std::uint64_t apply(const core::Op& op) {
    const testing::Reply reply = post("/history/apply", core::protocol::op_to_json(op));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return app().current_project()->epoch();
  }

  core::Op translate(const std::string& line) {
    core::TextDataPatch patch;
    patch.translation = line;
    return core::Op::UpdateNode{.page = page_, .id = nid(1), .patch = {.data = patch}, .prev = {}};
  }

  core::PageId page_;
};

TEST_F(PipelineRenderStep, ARenderJoinsTheStepOfTheEditThatSetItOffWhateverCameBetween) {
  struct Row {
    std::string name;
    bool delete_block;              // edit B deletes the block instead of retyping it
    std::vector<State> undone;      // after each whole-step undo, from the last change
  };
  const State a{"one", true};
  const Row rows[] = {
      // B is independent of the render: undoing it leaves A's render.
      {"B retypes the block", false, {{"one", true}, {"line", false}}},
      // Undoing B under the render would put the block elsewhere: the render
      // goes first, on its own, and B is never undone with it.
      {"B deletes the block", true, {{"", false}, {"one", false}, {"line", false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    open_new("Render step");
    page_ = add_source_page(8, 8, {core::testing::text_node(nid(1), "line")});
    auto held = testing::hold_engine(app(), "velumi-renderer");

    const std::uint64_t edit_a = apply(translate("one"));
    const std::string id = start(fmt::format(R"({{"steps":["velumi-renderer"],"pages":["{}"],"undoWithEdit":true,)"
                                             R"("editEpoch":{}}})",
                                             page_.to_string(), edit_a));
    ASSERT_EQ(held->entered.wait_for(60s), std::future_status::ready);
    if (row.delete_block)
      apply(core::Op::RemoveNode{.page = page_,
                                 .id = nid(1),
                                 .prev_node = *app().current_project()->scene().page(page_)->nodes.find(nid(1)),
                                 .prev_index = 1});
    else
      apply(translate("two"));
    held->release.set_value();
    ASSERT_EQ(wait_finished(id).status, app::JobStatus::completed);

    std::vector<State> undone;
    for (std::size_t i = 0; i < row.undone.size(); ++i) {
      EXPECT_EQ(post("/history/undo?step=edit", "").status, 200);
      undone.push_back(state());
    }
    EXPECT_EQ(undone, row.undone);
    // Redone, the edit comes back with its render.
    EXPECT_EQ(post("/history/redo?step=edit", "").status, 200);
    EXPECT_EQ(state(), row.delete_block ? (State{"one", false}) : a);
  }
}

}  // namespace
}  // namespace velumi::rpc
