/*
 * Proves that undoing an operation restores the scene exactly, first on hand-built operations and
 * then on random ones. Applying an operation changes the scene and also writes the replaced state
 * into the operation itself, so an inverse that must restore anything is taken after `apply`.
 * `RandomOps` draws a scene from a seed and then operations that fit whatever scene it is handed,
 * and the property test feeds each changed scene back into it. One random engine serves all the
 * draws, so their order decides everything generated later.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/op/op.h"
#include "core/scene/scene.h"
#include "core/tests/scene_fixtures.h"

namespace velumi::core {
namespace {

using testing::image_node;
using testing::mask_node;
using testing::nid;
using testing::page_with;
using testing::pid;
using testing::scene_with;
using testing::text_node;

TEST(OpInverse, SwapsRecordedAndRequestedMembers) {
  Page p = page_with(pid(1), {text_node(nid(1), "Hi")});
  Op add = Op::AddPage{p, 3};
  // Nothing is applied here: the page and position 3 simply move into the recorded members of the
  // removal, and its id is taken from the page.
  Op remove = add.inverse();
  EXPECT_EQ(remove, Op(Op::RemovePage{pid(1), p, 3}));
  EXPECT_EQ(remove.inverse(), add);

  // The requested patch "b" and the recorded patch "a" trade places, so inverting needs no scene.
  Op update = Op::UpdatePage{pid(1), PagePatch{"a", {}, {}}, PagePatch{"b", {}, {}}};
  EXPECT_EQ(update.inverse(), Op(Op::UpdatePage{pid(1), PagePatch{"b", {}, {}}, PagePatch{"a", {}, {}}}));

  // Never applied: an empty `prev` gives an inverse that changes nothing.
  Op unapplied = Op::UpdatePage{pid(1), PagePatch{"a", {}, {}}, {}};
  Op noop = unapplied.inverse();
  EXPECT_EQ(std::get<Op::UpdatePage>(noop.value).patch, PagePatch{});
  Scene scene = scene_with({page_with(pid(1), {})});
  // `apply` changes the scene in place, so the comparison needs a copy taken beforehand.
  const Scene before = scene;
  ASSERT_TRUE(scene.apply(noop).has_value());
  EXPECT_EQ(scene, before);
}

TEST(OpInverse, BatchInvertsItsMembersLastFirstWithPrefixedLabel) {
  Op a = Op::UpdatePage{pid(1), PagePatch{"a", {}, {}}, {}};
  Op b = Op::ReorderPages{{pid(1)}, {pid(1)}};
  Op c = Op::AddNode{pid(1), text_node(nid(1)), 0};
  Op batch = Op::Batch{{a, b, c}, "detector: page 1"};
  Op inverse = batch.inverse();
  // Each member was valid on the scene left by those before it, so undoing has to peel them off
  // from the last one.
  EXPECT_EQ(inverse, Op(Op::Batch{{c.inverse(), b.inverse(), a.inverse()}, "undo: detector: page 1"}));
  Op twice = inverse.inverse();
  // The prefix accumulates instead of cancelling out, so a batch inverted twice is not equal to
  // the original even though its members are. The property test leaves batches out of its
  // double-inverse check for this reason.
  EXPECT_EQ(std::get<Op::Batch>(twice.value).label, "undo: undo: detector: page 1");
  EXPECT_EQ(std::get<Op::Batch>(twice.value).ops, (std::vector{a, b, c}));
  // An empty batch still inverts to a batch, and only its label changes.
  EXPECT_EQ(Op(Op::Batch{{}, "x"}).inverse(), Op(Op::Batch{{}, "undo: x"}));
}

TEST(OpInverse, RemovedNodeComesBackInPlace) {
  Scene scene = scene_with({page_with(pid(1), {text_node(nid(1), "first"), image_node(nid(2), ImageRole::source),
                                               mask_node(nid(3), MaskRole::bubble)})});
  const Scene before = scene;
  // Node 99 and index 5 match nothing in the scene. `apply` has to overwrite them with the real
  // node and index 0, or the undo would insert the wrong node.
  Op remove = Op::RemoveNode{pid(1), nid(1), text_node(nid(99)), 5};
  ASSERT_TRUE(scene.apply(remove).has_value());
  Op undo = remove.inverse();
  ASSERT_TRUE(scene.apply(undo).has_value());
  EXPECT_EQ(scene, before);
}

// Random scenes and random valid operations, nested batches included: the
// inverse of every applied operation restores the scene exactly, applying
// the operation again (redo) gives the same scene, and for every non-batch
// operation the inverse of the inverse is the operation itself.
class RandomOps {
 public:
  // The seed fixes the sequence of the engine, but page and node ids come from `generate()`, which
  // is not given this engine.
  explicit RandomOps(std::uint32_t seed) : rng_(seed) {}

  Scene scene() {
    Scene s = Scene::create();
    s.project.name = "random";
    // Zero pages is a possible result, so `op` has to cope with a scene that has nothing to remove
    // or update.
    int pages = pick(0, 4);
    for (int i = 0; i < pages; ++i) {
      Page p = page();
      s.pages.push_back(p.id, p);
    }
    return s;
  }

  // An operation that applies to `s` without refusal.
  Op op(const Scene& s, int depth = 0) {
    // A `continue` inside the switch reaches this loop and draws another variant. It ends even for
    // an empty scene, because cases 0, 1 and 4 need no existing page.
    for (;;) {
      // Batches are offered at depths 0 and 1 only, so a batch may hold batches, but the members
      // of those are plain operations.
      switch (pick(0, depth < 2 ? 9 : 8)) {
        case 0: return Op::UpdateProjectMeta{meta_patch(), meta_patch()};
        // `pick` includes its upper bound, so the position may equal the page count, which
        // appends: with two pages it is 0, 1 or 2.
        case 1: return Op::AddPage{page(), static_cast<std::uint64_t>(pick(0, static_cast<int>(s.pages.size())))};
        case 2:
          if (s.pages.empty()) continue;
          // The random page and 42 are filler for the recorded members. An `apply` that failed to
          // replace them would make the later undo restore the wrong page.
          return Op::RemovePage{some_page(s).id, page(), 42};
        case 3:
          if (s.pages.empty()) continue;
          return Op::UpdatePage{some_page(s).id, page_patch(), page_patch()};
        case 4: {
          // Shuffling the existing keys keeps the order a permutation of the pages, with none
          // missing or repeated.
          auto order = s.pages.keys();
          std::shuffle(order.begin(), order.end(), rng_);
          return Op::ReorderPages{order, {PageId::generate()}};
        }
        case 5: {
          if (s.pages.empty()) continue;
          const Page& p = some_page(s);
          // The node is built against this page, so it does not claim a role that may occur only
          // once and is already taken.
          return Op::AddNode{p.id, node_fitting(p), static_cast<std::uint64_t>(pick(0, static_cast<int>(p.nodes.size())))};
        }
        case 6: {
          if (s.pages.empty()) continue;
          const Page& p = some_page(s);
          if (p.nodes.empty()) continue;
          return Op::RemoveNode{p.id, some_node(p).id, text_node(NodeId::generate()), 7};
        }
        case 7: {
          if (s.pages.empty()) continue;
          const Page& p = some_page(s);
          if (p.nodes.empty()) continue;
          const Node& n = some_node(p);
          // Both patches are derived from the same node, so any data patch in them matches its
          // kind.
          return Op::UpdateNode{p.id, n.id, node_patch(n), node_patch(n)};
        }
        case 8: {
          if (s.pages.empty()) continue;
          const Page& p = some_page(s);
          auto order = p.nodes.keys();
          std::shuffle(order.begin(), order.end(), rng_);
          return Op::ReorderNodes{p.id, order, {}};
        }
        case 9: {
          // Each member is made against the scene as the earlier ones leave it.
          Scene scratch = s;
          Op::Batch batch{{}, "batch " + std::to_string(pick(0, 99))};
          int count = pick(0, 4);
          for (int i = 0; i < count; ++i) {
            Op member = op(scratch, depth + 1);
            // A copy is applied because `apply` writes into its argument. The batch keeps the
            // untouched member, filler included, so applying the batch has to record the real
            // values for its members.
            Op applied = member;
            // The fatal ASSERT form needs a function returning void, so this one uses EXPECT.
            EXPECT_TRUE(scratch.apply(applied).has_value());
            batch.ops.push_back(std::move(member));
          }
          return batch;
        }
      }
    }
  }

 private:
  // Both ends are included, and `lo` must not exceed `hi`.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool coin() { return pick(0, 1) == 1; }
  // Eighths from -125 to 125 are exact in a float, so whole scenes can be compared with plain
  // equality.
  float number() { return static_cast<float>(pick(-1000, 1000)) / 8.0f; }
  std::string word() { return std::string(1, static_cast<char>('a' + pick(0, 25))) + std::to_string(pick(0, 999)); }
  std::optional<std::string> maybe_word() { return coin() ? std::optional(word()) : std::nullopt; }
  Transform transform() { return Transform{number(), number(), number(), number(), number()}; }

  // Covers the three states of such a field: left at its default, explicitly cleared, or set to
  // the value.
  template <class T>
  Clearable<T> clearable(T value) {
    switch (pick(0, 2)) {
      case 0: return {};
      case 1: return cleared;
      default: return value;
    }
  }

  // The scene must have a page: with none, the range would be 0 to -1. Callers check for this
  // first, and `some_node` relies on the same check for nodes.
  const Page& some_page(const Scene& s) { return s.pages.value_at(pick(0, static_cast<int>(s.pages.size()) - 1)); }
  const Node& some_node(const Page& p) { return p.nodes.value_at(pick(0, static_cast<int>(p.nodes.size()) - 1)); }

  TextStyle style() {
    TextStyle st{{word()}, std::nullopt, {1, 2, 3, 255}, std::nullopt, std::nullopt, std::nullopt};
    if (coin()) st.stroke = TextStrokeStyle{coin(), {0, 0, 0, 255}, number()};
    if (coin()) st.effect = TextShaderEffect{coin(), coin()};
    if (coin()) st.text_align = TextAlign::center;
    return st;
  }

  FontPrediction prediction() {
    return FontPrediction{{{3, 0.5f}}, {{3, word(), maybe_word(), 0.5f, coin()}}, TextDirection::vertical,
                          {1, 2, 3}, {4, 5, 6}, number(), number(), 1.2f, number()};
  }

  // The result depends on the nodes already in `p`, so it should be added to that page before
  // another is drawn for it.
  Node node_fitting(const Page& p) {
    NodeId id = NodeId::generate();
    // One draw in four asks for text, two for an image and one for a mask.
    switch (pick(0, 3)) {
      case 0: {
        TextData d;
        d.text = maybe_word();
        d.translation = maybe_word();
        if (coin()) d.style = style();
        if (coin()) d.line_polygons = std::vector<LinePolygon>{{{{1, 2}, {3, 4}, {5, 6}, {7, 8}}}};
        return Node{id, transform(), coin(), d};
      }
      case 1:
      case 2: {
        // A role the page does not hold yet, else a custom image.
        ImageRole role = static_cast<ImageRole>(pick(0, 3));
        // Once the role has become custom, later custom images merely set it to custom again, so
        // that role may repeat on a page.
        for (const auto& [key, n] : p.nodes)
          if (auto* img = std::get_if<ImageData>(&n.kind); img && img->role == role) role = ImageRole::custom;
        return Node{id, transform(), coin(),
                    ImageData{role, testing::blob('a'), number(), 10, 20, maybe_word()}};
      }
      default: {
        // Takes the first mask role in value order that is still free. When all three are in use,
        // control falls through to the locked text node below.
        for (int r = 0; r < 3; ++r) {
          MaskRole role = static_cast<MaskRole>(r);
          bool taken = false;
          for (const auto& [key, n] : p.nodes)
            if (auto* m = std::get_if<MaskData>(&n.kind); m && m->role == role) taken = true;
          if (!taken) return Node{id, transform(), coin(), MaskData{role, testing::blob('m')}};
        }
        TextData d;
        d.lock_layout_box = true;
        return Node{id, transform(), true, d};
      }
    }
  }

  Page page() {
    Page p{PageId::generate(), word(), static_cast<std::uint32_t>(pick(1, 4000)),
           static_cast<std::uint32_t>(pick(1, 4000)), {}};
    int nodes = pick(0, 5);
    for (int i = 0; i < nodes; ++i) {
      // Each node sees the ones already added, which keeps the roles within the page compatible.
      Node n = node_fitting(p);
      p.nodes.push_back(n.id, n);
    }
    return p;
  }

  ProjectMetaPatch meta_patch() {
    // Each field is left out half of the time, so one patch in eight is empty and must still apply
    // and undo.
    ProjectMetaPatch patch;
    if (coin()) patch.name = word();
    // The style can be set while its own member is empty, which differs from leaving the style out
    // of the patch.
    if (coin()) patch.style = ProjectStyle{maybe_word()};
    if (coin()) patch.updated_at = DateTime::from_unix(pick(0, 1 << 30), static_cast<std::uint32_t>(pick(0, 999'999'999)));
    return patch;
  }

  PagePatch page_patch() {
    PagePatch patch;
    if (coin()) patch.name = word();
    // Zero is allowed here although new pages start at 1, so patches also cover empty dimensions.
    if (coin()) patch.width = static_cast<std::uint32_t>(pick(0, 5000));
    if (coin()) patch.height = static_cast<std::uint32_t>(pick(0, 5000));
    return patch;
  }

  NodePatch node_patch(const Node& n) {
    NodePatch patch;
    if (coin()) patch.transform = transform();
    if (coin()) patch.visible = coin();
    if (coin()) {
      // The data patch must be of the same kind as the node, otherwise the operation would not be
      // one that fits the scene.
      if (std::holds_alternative<TextData>(n.kind)) {
        TextDataPatch d;
        if (coin()) d.confidence = number();
        d.source_lang = clearable(word());
        d.source_direction = clearable(TextDirection::vertical);
        d.rendered_direction = clearable(TextDirection::horizontal);
        // An empty list is a value of its own here, distinct from a cleared field.
        d.line_polygons = clearable(std::vector<LinePolygon>{});
        d.rotation_deg = clearable(number());
        d.detected_font_size_px = clearable(number());
        d.detector = clearable(word());
        d.text = clearable(word());
        d.translation = clearable(word());
        // The argument is built even when `clearable` discards it, so its draws are consumed
        // either way.
        d.style = clearable(style());
        d.font_prediction = clearable(prediction());
        d.sprite = clearable(testing::blob('s'));
        d.sprite_transform = clearable(transform());
        if (coin()) d.lock_layout_box = coin();
        patch.data = d;
      } else if (std::holds_alternative<ImageData>(n.kind)) {
        ImageDataPatch d;
        if (coin()) d.blob = testing::blob('i');
        if (coin()) d.opacity = number();
        d.name = clearable(word());
        if (coin()) d.natural_width = static_cast<std::uint32_t>(pick(0, 99));
        if (coin()) d.natural_height = static_cast<std::uint32_t>(pick(0, 99));
        patch.data = d;
      } else {
        MaskDataPatch d;
        if (coin()) d.blob = testing::blob('k');
        patch.data = d;
      }
    }
    return patch;
  }

  // Advanced by every draw, so adding or reordering a draw changes what a given seed produces from
  // there on.
  std::mt19937 rng_;
};

TEST(OpInverse, PropertyInverseRestoresAndDoubleInverseIsIdentity) {
  // Indexed by the variant position of the operation, with the batch at 9.
  std::array<int, 10> seen{};
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    RandomOps gen(seed);
    Scene scene = gen.scene();
    for (int step = 0; step < 40; ++step) {
      Op op = gen.op(scene);
      const Scene before = scene;
      auto applied = scene.apply(op);
      // The message is evaluated only on failure, which is what makes calling `error()` here
      // valid.
      ASSERT_TRUE(applied.has_value()) << "seed " << seed << " step " << step << ": " << applied.error().to_string();
      const Scene after = scene;

      Op undo = op.inverse();
      // The undo runs on a copy, so `scene` stays in its applied state and the next step builds on
      // it.
      Scene undone = after;
      ASSERT_TRUE(undone.apply(undo).has_value()) << "seed " << seed << " step " << step;
      ASSERT_EQ(undone, before) << "seed " << seed << " step " << step << " variant " << op.index();

      // The inverse's recorded members were filled in advance with exactly
      // what applying it recorded.
      ASSERT_EQ(undo, op.inverse()) << "seed " << seed << " step " << step;
      // Batches are skipped because their label gains a prefix at each inversion.
      if (op.index() != 9) {
        ASSERT_EQ(undo.inverse(), op) << "seed " << seed << " step " << step;
      }
      ++seen[op.index()];

      // Redo: applying the operation again on the undone scene.
      Op redo = op;
      ASSERT_TRUE(undone.apply(redo).has_value());
      ASSERT_EQ(undone, after) << "seed " << seed << " step " << step;
      // The second run must also record the same previous state as the first.
      ASSERT_EQ(redo, op) << "seed " << seed << " step " << step;
    }
  }
  // Of 2400 operations, roughly one in ten falls on each variant, so a count of 20 or less means
  // the generator has nearly stopped producing it. Members inside batches are not counted.
  for (std::size_t variant = 0; variant < seen.size(); ++variant) EXPECT_GT(seen[variant], 20) << variant;
}

}  // namespace
}  // namespace velumi::core
