// Pipeline jobs over a real loopback connection while the user edits their
// pages through "/history/apply": every edit made since the job began stands,
// whether it came while the unit that would overwrite it ran or while an
// earlier page or step of the job did; a translation of a source the user
// rewrote is left out; a deletion never fails a step; and the job's warning
// events say how many blocks it left as edited, each block once, while the
// job itself completes.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "app/layers/page_layers.h"
#include "app/pipeline/engine/engine.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "base/tests/sync_test_support.h"
#include "core/protocol/op_writers.h"
#include "core/tests/scene_fixtures.h"
#include "rpc/tests/routes_pipeline_fixture.h"

namespace velumi::rpc {
namespace {

using core::testing::nid;
using sync::testing::kPatience;

// What an engine makes of its run's snapshot of a page.
using Build = std::function<std::vector<core::Op>(const core::Scene&, const core::PageId&)>;

// In place of an engine: holds each of its runs, one after another, until
// the test lets it go, then builds its operations on the run's snapshot.
class HeldSteps final : public app::pipeline::Engine {
 public:
  HeldSteps(Build build, bool held) : build_(std::move(build)) {
    if (!held) released_ = std::numeric_limits<std::size_t>::max();
  }

  Result<std::vector<core::Op>> run(const app::pipeline::EngineCtx& ctx) const override {
    {
      std::unique_lock lock(mutex_);
      const std::size_t mine = ++entered_;
      changed_.notify_all();
      if (!changed_.wait_for(lock, kPatience, [&] { return released_ >= mine; })) return fail("never let go");
    }
    return build_(ctx.scene, ctx.page);
  }

  // Whether the `n`th run (from 1) holds within the patience.
  bool holds(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return entered_ >= n; });
  }
  // Lets the oldest held run go.
  void release() const {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }

 private:
  Build build_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::size_t entered_ = 0;
  mutable std::size_t released_ = 0;
};

// Sets `patch(n)` on the page's n-th text node (from 1), for each of them.
Build each_block(std::function<core::TextDataPatch(int)> patch) {
  return [patch = std::move(patch)](const core::Scene& scene, const core::PageId& page) {
    std::vector<core::Op> ops;
    int n = 0;
    for (const auto& [id, node] : scene.page(page)->nodes) {
      if (!std::holds_alternative<core::TextData>(node.kind)) continue;
      ops.push_back(core::Op::UpdateNode{.page = page, .id = id, .patch = {.data = patch(++n)}, .prev = {}});
    }
    return ops;
  };
}

std::string providers_line(int n) { return fmt::format("Hey there, friend number {}!", n); }

const Build translate = each_block([](int n) {
  core::TextDataPatch patch;
  patch.translation = providers_line(n);
  return patch;
});
const Build recognise = each_block([](int n) {
  core::TextDataPatch patch;
  patch.text = fmt::format("recognised {}", n);
  return patch;
});
// The renderer's result: a sprite per block and the page image.
const Build render = [](const core::Scene& scene, const core::PageId& page) {
  std::vector<core::Op> ops = each_block([](int n) {
    core::TextDataPatch patch;
    patch.sprite = core::testing::blob(static_cast<char>('a' + n));
    patch.sprite_transform = core::Transform{};
    return patch;
  })(scene, page);
  ops.push_back(app::upsert_image_op(scene, page, core::ImageRole::rendered, core::testing::blob('r'), 8, 8));
  return ops;
};
const Build segment_bubbles = [](const core::Scene& scene, const core::PageId& page) {
  return std::vector{app::upsert_mask_op(scene, page, core::MaskRole::bubble, core::testing::blob('m'))};
};
// Two new blocks in place of the page's.
const Build detect = [](const core::Scene& scene, const core::PageId& page) {
  std::vector<app::pipeline::PendingTextNode> found(2);
  found[0].bbox = {1, 1, 3, 3};
  found[1].bbox = {4, 4, 7, 7};
  return app::pipeline::replace_text_nodes_ops(scene, page, std::move(found));
};

class PipelineRoutesUserEdits : public testing::PipelineRoutesFixture {
 protected:
  std::shared_ptr<HeldSteps> put_engine(const std::string& id, Build build, bool held = true) {
    auto engine = std::make_shared<HeldSteps>(std::move(build), held);
    std::unique_lock lock(app().engines().mutex);
    app().engines().by_id[id] = engine;
    return engine;
  }

  // A page of the source image and a text node nid(first + i) for each line.
  core::PageId page_of(std::uint8_t first, std::size_t blocks) {
    std::vector<core::Node> nodes;
    for (std::size_t i = 0; i < blocks; ++i)
      nodes.push_back(core::testing::text_node(nid(static_cast<std::uint8_t>(first + i)), "old line"));
    return add_source_page(8, 8, std::move(nodes));
  }

  // As the interface sends an edit.
  void apply(const core::Op& op) {
    const auto reply = post("/history/apply", core::protocol::op_to_json(op));
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  void type(const core::PageId& page, const core::NodeId& id, std::string line, bool source = false) {
    core::TextDataPatch patch;
    (source ? patch.text : patch.translation) = std::move(line);
    apply(core::Op::UpdateNode{.page = page, .id = id, .patch = {.data = patch}, .prev = {}});
  }
  void remove(const core::PageId& page, const core::NodeId& id) {
    const core::Scene scene = app().current_project()->scene();
    const core::Page& found = *scene.page(page);
    apply(core::Op::RemoveNode{
        .page = page, .id = id, .prev_node = *found.nodes.find(id), .prev_index = found.nodes.index_of(id).value_or(0)});
  }

  core::TextData text_of(const core::PageId& page, const core::NodeId& id) {
    const core::Scene scene = app().current_project()->scene();
    const core::Node* node = scene.page(page)->nodes.find(id);
    EXPECT_NE(node, nullptr);
    return node ? std::get<core::TextData>(node->kind) : core::TextData{};
  }
  std::optional<std::string> translation(const core::PageId& page, std::uint8_t n) {
    return text_of(page, nid(n)).translation;
  }

  // The job's warnings, in the order they came.
  std::vector<app::events::JobWarning> warnings_of(app::BusSubscriber& events, const std::string& id) {
    std::vector<app::events::JobWarning> warnings;
    for (auto polled = events.try_recv(); auto* item = std::get_if<app::BusItem>(&polled); polled = events.try_recv())
      if (const auto* warning = std::get_if<app::events::JobWarning>(&item->second); warning && warning->job_id == id)
        warnings.push_back(*warning);
    return warnings;
  }
  static app::events::JobWarning kept_note(const std::string& id, std::uint32_t page, std::uint32_t pages,
                                           std::string_view blocks, std::string step = "llm") {
    return app::events::JobWarning{.job_id = id,
                                   .page_index = page,
                                   .total_pages = pages,
                                   .step_id = std::move(step),
                                   .message = fmt::format("{} edited while the job ran and {} left as edited", blocks,
                                                          blocks.starts_with("1 ") ? "was" : "were")};
  }
};

// A line typed, a block deleted and a source rewritten while the page is
// translated: the translation of the old source is left out with it, as an
// edit of the user's.
TEST_F(PipelineRoutesUserEdits, AnEditMadeWhileTheJobRanStaysAndTheWarningCountsIt) {
  open_new("Edits");
  const core::PageId page = page_of(1, 4);
  auto engine = put_engine("llm", translate);
  auto events = running_.state->bus()->subscribe_from(0);
  const std::string id = start(R"({"steps":["llm"]})");
  ASSERT_TRUE(engine->holds(1));

  type(page, nid(2), "My own line for block two");
  remove(page, nid(3));
  type(page, nid(4), "新しい原文", true);
  engine->release();
  EXPECT_EQ(wait_finished(id).status, app::JobStatus::completed);

  EXPECT_EQ(translation(page, 1), providers_line(1));
  EXPECT_EQ(translation(page, 2), "My own line for block two");
  EXPECT_EQ(app().current_project()->scene().page(page)->nodes.find(nid(3)), nullptr);
  EXPECT_EQ(text_of(page, nid(4)).text, "新しい原文");
  EXPECT_EQ(translation(page, 4), "old line");
  EXPECT_EQ(warnings_of(events, id), std::vector{kept_note(id, 0, 1, "2 blocks were")});
}

// Three pages, each with a line typed before its unit (while an earlier
// page's ran), one typed while it ran and one after it: every one stands,
// and each page's note counts its blocks once, the block typed on twice too.
TEST_F(PipelineRoutesUserEdits, EveryLineTypedSinceTheJobBeganStandsOnEveryPage) {
  open_new("Three pages");
  const core::PageId first = page_of(11, 3);
  const core::PageId second = page_of(21, 3);
  const core::PageId third = page_of(31, 3);
  auto engine = put_engine("llm", translate);
  auto events = running_.state->bus()->subscribe_from(0);
  const std::string id = start(R"({"steps":["llm"]})");

  ASSERT_TRUE(engine->holds(1));
  type(first, nid(11), "first, during");
  type(second, nid(21), "second, before");
  type(third, nid(31), "third, before");
  engine->release();
  ASSERT_TRUE(engine->holds(2));
  type(first, nid(12), "first, after");
  type(second, nid(22), "second, during");
  type(third, nid(32), "third, before too");
  engine->release();
  ASSERT_TRUE(engine->holds(3));
  type(second, nid(23), "second, after");
  type(third, nid(31), "third, during");
  engine->release();
  EXPECT_EQ(wait_finished(id).status, app::JobStatus::completed);

  EXPECT_EQ(translation(first, 11), "first, during");
  EXPECT_EQ(translation(first, 12), "first, after");
  EXPECT_EQ(translation(first, 13), providers_line(3));
  EXPECT_EQ(translation(second, 21), "second, before");
  EXPECT_EQ(translation(second, 22), "second, during");
  EXPECT_EQ(translation(second, 23), "second, after");
  EXPECT_EQ(translation(third, 31), "third, during");
  EXPECT_EQ(translation(third, 32), "third, before too");
  EXPECT_EQ(translation(third, 33), providers_line(3));
  EXPECT_EQ(warnings_of(events, id), (std::vector{kept_note(id, 0, 3, "1 block was"),
                                                  kept_note(id, 1, 3, "2 blocks were"),
                                                  kept_note(id, 2, 3, "2 blocks were")}));
}

// Generate: the blocks come from the job's own detection, the user types a
// line on one while the job recognises them, and the translation step after
// leaves it.
TEST_F(PipelineRoutesUserEdits, ALineTypedWhileTheJobRecognisesStandsThroughItsTranslation) {
  open_new("Generate");
  const core::PageId page = page_of(1, 2);
  put_engine("comic-text-detector", detect, false);
  auto ocr = put_engine("manga-ocr", recognise);
  put_engine("llm", translate, false);
  auto events = running_.state->bus()->subscribe_from(0);
  const std::string id = start(R"({"steps":["comic-text-detector","manga-ocr","llm"]})");

  ASSERT_TRUE(ocr->holds(1));
  const core::Scene detected_scene = app().current_project()->scene();
  std::vector<core::NodeId> detected;
  for (const auto& node : app::pipeline::page_text_nodes(*detected_scene.page(page))) detected.push_back(node.id);
  ASSERT_EQ(detected.size(), 2u);
  type(page, detected[0], "My own line");
  ocr->release();
  EXPECT_EQ(wait_finished(id).status, app::JobStatus::completed);

  EXPECT_EQ(text_of(page, detected[0]).translation, "My own line");
  EXPECT_EQ(text_of(page, detected[0]).text, "recognised 1");
  EXPECT_EQ(text_of(page, detected[1]).translation, providers_line(2));
  EXPECT_EQ(warnings_of(events, id), std::vector{kept_note(id, 0, 1, "1 block was")});
}

// A block deleted while a step adds a layer above it: the step still
// applies, its layer on the page and the other blocks' results with it.
TEST_F(PipelineRoutesUserEdits, ABlockDeletedWhileAStepAddsALayerDoesNotFailTheStep) {
  struct Case {
    std::string step;
    Build build;
    core::NodeKindTag layer;
  };
  const Case cases[] = {{"velumi-renderer", render, core::NodeKindTag::image},
                        {"speech-bubble-segmentation", segment_bubbles, core::NodeKindTag::mask}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    open_new(c.step);
    const core::PageId page = page_of(1, 3);
    auto engine = put_engine(c.step, c.build);
    const std::string id = start(fmt::format(R"({{"steps":["{}"]}})", c.step));
    ASSERT_TRUE(engine->holds(1));
    remove(page, nid(2));
    engine->release();
    const app::JobSummary done = wait_finished(id);
    EXPECT_EQ(done.status, app::JobStatus::completed) << done.error.value_or("");

    const core::Scene scene = app().current_project()->scene();
    const core::Page& after = *scene.page(page);
    ASSERT_EQ(after.nodes.size(), 4u);
    EXPECT_EQ(kind_tag(after.nodes.entry_at(3).value.kind), c.layer);
    EXPECT_EQ(after.nodes.find(nid(2)), nullptr);
    if (c.step == "velumi-renderer") {
      for (std::uint8_t n : {1, 3}) EXPECT_TRUE(text_of(page, nid(n)).sprite) << int(n);
    }
  }
}

}  // namespace
}  // namespace velumi::rpc
