// `keep_user_edits` over the batches the engines build on their snapshot
// (a render's page image and sprites, a segmentation's mask, a detection's
// replaced blocks), against every page the user can have made of the
// snapshot meanwhile by deleting nodes and drawing one: the batch left
// always applies, and each node it adds sits above the same node it went
// above in the engine's view. Members holding a NaN (a detector that gave
// no confidence) read as untouched. And what the user changed after the job
// began but before the unit's snapshot is still the user's.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/layers/page_layers.h"
#include "app/pipeline/engines/comic_text_detector_engines.h"
#include "app/pipeline/job/user_edits.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "core/tests/scene_fixtures.h"

namespace velumi::app::pipeline::user_edits_shaping {
namespace {

using core::testing::blob;
using core::testing::image_node;
using core::testing::nid;
using core::testing::pid;
using core::testing::text_node;

const core::PageId kPage = pid(1);
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A source, an inpainted layer and three blocks, bottom first.
core::Scene engine_view() {
  return core::testing::scene_with({core::testing::page_with(
      kPage, {image_node(nid(1), core::ImageRole::source), image_node(nid(2), core::ImageRole::inpainted),
              text_node(nid(3)), text_node(nid(4)), text_node(nid(5))})});
}

std::vector<core::Op> sprites_and_page_image(const core::Scene& scene) {
  std::vector<core::Op> ops;
  for (const auto& entry : scene.page(kPage)->nodes) {
    if (!std::holds_alternative<core::TextData>(entry.value.kind)) continue;
    core::TextDataPatch patch;
    patch.sprite = blob('s');
    patch.sprite_transform = entry.value.transform;
    ops.push_back(core::Op::UpdateNode{.page = kPage, .id = entry.key, .patch = {.data = patch}, .prev = {}});
  }
  ops.push_back(upsert_image_op(scene, kPage, core::ImageRole::rendered, blob('r'), 30, 40));
  return ops;
}

std::vector<core::Op> bubble_mask(const core::Scene& scene) {
  return {upsert_mask_op(scene, kPage, core::MaskRole::bubble, blob('m'))};
}

// The page's blocks replaced by two new ones above a new segment mask.
std::vector<core::Op> detected_blocks(const core::Scene& scene) {
  std::vector<ml::TextBlock> found(2);
  found[0] = ml::TextBlock{.x = 1, .y = 1, .width = 4, .height = 4};
  found[1] = ml::TextBlock{.x = 6, .y = 6, .width = 3, .height = 3};
  return engines::ctd_detection_ops(scene, kPage, std::move(found), blob('g'), ReadingOrder::rtl);
}

// The page's blocks replaced by what a layout model found.
std::vector<core::Op> layout_blocks(const core::Scene& scene) {
  std::vector<PendingTextNode> found(1);
  found[0].bbox = {1, 1, 5, 5};
  return replace_text_nodes_ops(scene, kPage, std::move(found));
}

std::vector<core::NodeId> order_of(const core::Scene& scene) { return scene.page(kPage)->nodes.keys(); }

std::vector<core::NodeId> added_by(const std::vector<core::Op>& ops) {
  std::vector<core::NodeId> ids;
  for (const core::Op& op : ops)
    if (const auto* add = op.get_if<core::Op::AddNode>()) ids.push_back(add->node.id);
  return ids;
}

// The node right below `id` in `order`, or none at the bottom.
std::optional<core::NodeId> below(const std::vector<core::NodeId>& order, const core::NodeId& id) {
  const auto at = std::ranges::find(order, id);
  if (at == order.begin() || at == order.end()) return std::nullopt;
  return *(at - 1);
}

// The nearest node below `id` in the engine's result that is still in `now`.
std::optional<core::NodeId> nearest_left_below(const std::vector<core::NodeId>& engines, const core::NodeId& id,
                                               const std::vector<core::NodeId>& now) {
  for (auto at = std::ranges::find(engines, id); at != engines.begin();) {
    --at;
    if (std::ranges::find(now, *at) != now.end()) return *at;
  }
  return std::nullopt;
}

TEST(KeepUserEditsShaping, EveryBatchAppliesAndItsNodesKeepTheirNeighbourOnAnyPageTheUserLeft) {
  struct Batch {
    std::string_view name;
    std::function<std::vector<core::Op>(const core::Scene&)> build;
  };
  const Batch batches[] = {
      {"render", sprites_and_page_image},
      {"bubble segmentation", bubble_mask},
      {"detection", detected_blocks},
      {"layout", layout_blocks}};
  const core::NodeId deletable[] = {nid(2), nid(3), nid(4), nid(5)};
  const core::Scene view = engine_view();

  for (const Batch& batch : batches) {
    const std::vector<core::Op> built = batch.build(view);
    core::Scene engines_result = view;
    core::Op whole = core::Op::Batch{.ops = built, .label = "engine"};
    ASSERT_TRUE(engines_result.apply(whole)) << batch.name;

    for (unsigned deleted = 0; deleted < 16; ++deleted) {
      for (bool drew_one : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, deleted set {:04b}, {}", batch.name, deleted, drew_one ? "a block drawn" : ""));
        core::Scene now = view;
        core::Page& page = *now.pages.find(kPage);
        for (unsigned bit = 0; bit < 4; ++bit)
          if (deleted & (1u << bit)) page.nodes.remove(deletable[bit]);
        if (drew_one) page.nodes.push_back(nid(9), text_node(nid(9), "drawn"));

        std::vector<core::Op> ops = built;
        keep_user_edits(view, now, kPage, ops);
        if (deleted == 0 && !drew_one) {
          EXPECT_EQ(ops, built) << "an untouched page takes the batch as it is";
        }

        core::Scene result = now;
        core::Op left = core::Op::Batch{.ops = ops, .label = "engine"};
        const auto applied = result.apply(left);
        ASSERT_TRUE(applied) << applied.error().to_string();
        const std::vector<core::NodeId> order = order_of(result);
        for (const core::NodeId& id : added_by(built))
          EXPECT_EQ(below(order, id), nearest_left_below(order_of(engines_result), id, order)) << id.to_string();
        if (drew_one) {
          EXPECT_NE(std::ranges::find(order, nid(9)), order.end());
        }
      }
    }
  }
}

TEST(KeepUserEditsShaping, AMemberHoldingNaNOnBothSidesIsUntouched) {
  core::Node detected = text_node(nid(3), "old line");
  auto& data = std::get<core::TextData>(detected.kind);
  data.confidence = kNaN;
  data.detected_font_size_px = kNaN;
  data.line_polygons = std::vector<core::LinePolygon>{{{{kNaN, 1}, {2, 2}, {3, 3}, {4, kNaN}}}};
  data.font_prediction = core::FontPrediction{.angle_deg = kNaN};
  data.style = core::TextStyle{.font_size = kNaN};
  const core::Scene view = core::testing::scene_with({core::testing::page_with(kPage, {detected})});
  auto with = [&](const std::function<void(core::TextData&)>& change) {
    core::Scene scene = view;
    change(std::get<core::TextData>(scene.pages.find(kPage)->nodes.find(nid(3))->kind));
    return scene;
  };

  core::TextDataPatch recognised;
  recognised.confidence = 0.9f;
  recognised.detected_font_size_px = 12.0f;
  recognised.line_polygons = std::vector<core::LinePolygon>{};
  core::TextDataPatch drawn;
  drawn.sprite = blob('s');
  drawn.sprite_transform = core::Transform{};
  auto update = [](core::TextDataPatch patch) {
    return core::Op::UpdateNode{.page = kPage, .id = nid(3), .patch = {.data = std::move(patch)}, .prev = {}};
  };
  core::TextDataPatch but_confidence = recognised;
  but_confidence.confidence.reset();
  core::TextDataPatch but_line_boxes = recognised;
  but_line_boxes.line_polygons = core::Clearable<std::vector<core::LinePolygon>>();

  struct Case {
    std::string_view name;
    core::Scene now;
    core::TextDataPatch patch;
    core::TextDataPatch left;
    std::vector<core::NodeId> edited;
  };
  const Case cases[] = {
      {"untouched: recognised", view, recognised, recognised, {}},
      // A font prediction or style with a NaN is still what the renderer drew from.
      {"untouched: drawn", view, drawn, drawn, {}},
      {"the user set the confidence", with([](core::TextData& d) { d.confidence = 0.5f; }), recognised,
       but_confidence, {nid(3)}},
      {"the user cleared the line boxes", with([](core::TextData& d) { d.line_polygons.reset(); }), recognised,
       but_line_boxes, {nid(3)}},
      {"the user changed the font size", with([](core::TextData& d) { d.style->font_size = 30.0f; }), drawn, {},
       {nid(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::Op> ops = {update(c.patch)};
    const KeptEdits kept = keep_user_edits(view, c.now, kPage, ops);
    EXPECT_EQ(kept.edited_blocks, c.edited);
    const bool nothing_left = c.left == core::TextDataPatch{};
    EXPECT_EQ(ops, nothing_left ? std::vector<core::Op>{} : std::vector<core::Op>{update(c.left)});
  }
}

// The job's baseline (as it began, or as it last set a member) against the
// unit's snapshot: a change between the two is the user's, except for a
// drawing, which the unit made anew from its snapshot.
TEST(KeepUserEditsShaping, WhatChangedBeforeTheUnitSawThePage) {
  const core::Scene began = core::testing::scene_with({core::testing::page_with(
      kPage, {image_node(nid(1), core::ImageRole::inpainted), image_node(nid(2), core::ImageRole::rendered),
              text_node(nid(3), "old line")})});
  auto changed = [&](const std::function<void(core::Page&)>& change) {
    core::Scene scene = began;
    change(*scene.pages.find(kPage));
    return scene;
  };
  auto text = [](core::Page& page, std::uint8_t n) -> core::TextData& {
    return std::get<core::TextData>(page.nodes.find(nid(n))->kind);
  };
  auto image = [](core::Page& page, std::uint8_t n) -> core::ImageData& {
    return std::get<core::ImageData>(page.nodes.find(nid(n))->kind);
  };
  auto update = [](std::uint8_t n, core::NodeDataPatch data) -> core::Op {
    return core::Op::UpdateNode{.page = kPage, .id = nid(n), .patch = {.data = std::move(data)}, .prev = {}};
  };
  core::TextDataPatch translated;
  translated.translation = std::string("Hey there!");
  core::TextDataPatch drawn;
  drawn.sprite = blob('s');
  core::ImageDataPatch pixels;
  pixels.blob = blob('p');

  struct Case {
    std::string_view name;
    core::Scene seen;  // the unit's snapshot, also the page now
    core::Op op;
    bool left_out;
    std::vector<core::NodeId> edited;
  };
  const Case cases[] = {
      {"a line typed before", changed([&](core::Page& p) { text(p, 3).translation = "mine"; }), update(3, translated),
       true, {nid(3)}},
      {"nothing changed", began, update(3, translated), false, {}},
      // The render of the user's edit, superseded by the unit's.
      {"a sprite drawn before", changed([&](core::Page& p) { text(p, 3).sprite = blob('e'); }), update(3, drawn),
       false, {}},
      {"the page rendered before", changed([&](core::Page& p) { image(p, 2).blob = blob('e'); }), update(2, pixels),
       false, {}},
      {"the inpainted layer replaced before", changed([&](core::Page& p) { image(p, 1).blob = blob('u'); }),
       update(1, pixels), true, {}},
      // Drawn by the user after the job began: counted from the snapshot.
      {"a block the job did not begin with",
       changed([&](core::Page& p) { p.nodes.push_back(nid(4), text_node(nid(4), "drawn")); }), update(4, translated),
       false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::Op> ops = {c.op};
    const KeptEdits kept = keep_user_edits(began, c.seen, c.seen, kPage, ops);
    EXPECT_EQ(ops.empty(), c.left_out);
    EXPECT_EQ(kept.edited_blocks, c.edited);
  }
}

}  // namespace
}  // namespace velumi::app::pipeline::user_edits_shaping
