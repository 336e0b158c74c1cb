/*
 * Checks what applying an operation does to a scene and to the operation itself: the error a
 * refusal gives, the new state after a success, and the former values recorded for undo. The usual
 * path is to build a scene from fixtures, apply one operation, then compare the scene and read the
 * recorded members back through `std::get`. Recorded members often start out with junk, so a test
 * can tell a value that `apply` wrote from one that was there already. Operations are named
 * variables because `apply` writes into them.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/op/op.h"
#include "core/op/page_invariants.h"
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

// Page 1: source image (node 1), text (node 2), segment mask (node 3).
// Page 2: empty.
Scene two_pages() {
  return scene_with({page_with(pid(1), {image_node(nid(1), ImageRole::source), text_node(nid(2), "Hello"),
                                        mask_node(nid(3), MaskRole::segment)}),
                     page_with(pid(2), {})});
}

// Fills the recorded slot of removals that are refused. Its odd identifier and text stand out
// should a refusal touch that slot.
Node placeholder_node() { return text_node(nid(200), "placeholder"); }

// Carries visibility, placement and text data together, so a refused update that had already
// written one of them would show up as a changed scene.
NodePatch text_patch() {
  TextDataPatch data;
  data.translation = std::string("x");
  NodePatch patch;
  patch.visible = false;
  patch.transform = Transform{9, 9, 9, 9, 9};
  patch.data = data;
  return patch;
}

// Runs each kind of operation but batches and metadata patches into its refusals. Where a row
// breaks several rules at once, the expected text tells which check comes first.
TEST(SceneApply, RefusalsGiveTheirTextsInTheFixedCheckOrder) {
  const std::string p1 = pid(1).to_string(), p9 = pid(9).to_string();
  const std::string n1 = nid(1).to_string(), n2 = nid(2).to_string(), n9 = nid(9).to_string();
  struct Row {
    std::string name;
    Op op;
    std::string error;
  };
  // The scene has two pages and page 1 has three nodes, so 2 and 3 are the last valid positions.
  // Adding page 1 at position 7 breaks both the identifier and the position rule, and must report
  // the identifier. A second source image at position 3 passes the position check, since 3 equals
  // the length, and so reaches the invariants; position 4 stops earlier.
  std::vector<Row> rows = {
      // AddPage tests the identifier before the position; mended: then the page invariants.
      {"add page existing id and bad index", Op::AddPage{page_with(pid(1), {}), 7},
       "page already exists: " + p1},
      {"add page bad index", Op::AddPage{page_with(pid(9), {}), 3}, "insert index 3 out of range (len 2)"},
      {"add page two sources",
       Op::AddPage{page_with(pid(9), {image_node(nid(5), ImageRole::source), image_node(nid(6), ImageRole::source)}), 0},
       "scene invariant violated: more than one Source image on page"},
      {"add page node under another key",
       Op::AddPage{[&] {
                     Page page = page_with(pid(9), {});
                     // `push_back` takes the key apart from the value, so node 5 can be filed
                     // under key 7 and break the rule that nodes stand under their own
                     // identifiers.
                     page.nodes.push_back(nid(7), image_node(nid(5), ImageRole::source));
                     return page;
                   }(),
                   0},
       "scene invariant violated: node stored under another identifier"},
      {"add page bad index before invariants",
       Op::AddPage{page_with(pid(9), {image_node(nid(5), ImageRole::source), image_node(nid(6), ImageRole::source)}), 5},
       "insert index 5 out of range (len 2)"},
      {"remove missing page", Op::RemovePage{pid(9), page_with(pid(9), {}), 0}, "page not found: " + p9},
      {"update missing page", Op::UpdatePage{pid(9), PagePatch{"x", {}, {}}, {}}, "page not found: " + p9},
      {"reorder pages short", Op::ReorderPages{{pid(1)}, {}}, "reorder set differs from page/node set"},
      {"reorder pages unknown", Op::ReorderPages{{pid(1), pid(9)}, {}}, "reorder set differs from page/node set"},
      {"reorder pages twice", Op::ReorderPages{{pid(1), pid(1)}, {}}, "reorder set differs from page/node set"},
      // AddNode: page, then node identifier, then position, then invariants.
      {"add node missing page", Op::AddNode{pid(9), image_node(nid(1), ImageRole::source), 9}, "page not found: " + p9},
      {"add node existing id", Op::AddNode{pid(1), image_node(nid(1), ImageRole::source), 9},
       "node already exists: " + n1},
      {"add node bad index", Op::AddNode{pid(1), image_node(nid(9), ImageRole::source), 4},
       "insert index 4 out of range (len 3)"},
      {"add node second source", Op::AddNode{pid(1), image_node(nid(9), ImageRole::source), 3},
       "scene invariant violated: more than one Source image on page"},
      {"add node second segment", Op::AddNode{pid(1), mask_node(nid(9), MaskRole::segment), 0},
       "scene invariant violated: more than one Segment mask on page"},
      {"remove node missing page", Op::RemoveNode{pid(9), nid(1), placeholder_node(), 0}, "page not found: " + p9},
      {"remove node missing node", Op::RemoveNode{pid(1), nid(9), placeholder_node(), 0},
       "node not found in page " + p1 + ": " + n9},
      // UpdateNode reports a missing page as a missing node, and tests the kind last.
      {"update node missing page", Op::UpdateNode{pid(9), nid(1), text_patch(), {}},
       "node not found in page " + p9 + ": " + n1},
      {"update node missing node", Op::UpdateNode{pid(1), nid(9), text_patch(), {}},
       "node not found in page " + p1 + ": " + n9},
      {"update node kind mismatch", Op::UpdateNode{pid(1), nid(1), text_patch(), {}},
       "node kind mismatch: patch is Text but existing node is Image \u2014 delete + add instead"},
      {"update node mask patch on text",
       Op::UpdateNode{pid(1), nid(2), NodePatch{{}, {}, NodeDataPatch(MaskDataPatch{})}, {}},
       "node kind mismatch: patch is Mask but existing node is Text \u2014 delete + add instead"},
      {"reorder nodes missing page", Op::ReorderNodes{pid(9), {}, {}}, "page not found: " + p9},
      {"reorder nodes short", Op::ReorderNodes{pid(1), {nid(1), nid(2)}, {}}, "reorder set differs from page/node set"},
      {"reorder nodes unknown", Op::ReorderNodes{pid(1), {nid(1), nid(2), nid(9)}, {}},
       "reorder set differs from page/node set"},
      {"reorder nodes twice", Op::ReorderNodes{pid(1), {nid(1), nid(2), nid(2)}, {}},
       "reorder set differs from page/node set"},
  };

  // Taken by non-const reference, since `apply` may write to the operation. Each row gets a scene
  // of its own, so no row depends on an earlier one.
  for (auto& row : rows) {
    Scene scene = two_pages();
    const Scene before = scene;
    // Kept because `apply` works on the operation in place; without a copy there would be nothing
    // to compare its recorded members with.
    const Op op_before = row.op;
    auto applied = scene.apply(row.op);
    // An ASSERT rather than an EXPECT: the next lines read `error()`, which must not be done on a
    // successful result. It ends the whole test, not just this row.
    ASSERT_FALSE(applied.has_value()) << row.name;
    EXPECT_EQ(applied.error().to_string(), row.error) << row.name;
    // No row is a batch, so there is no member position to report.
    EXPECT_TRUE(applied.error().batch_path.empty()) << row.name;
    // A refused operation changes neither the scene nor its recorded members.
    EXPECT_EQ(scene, before) << row.name;
    EXPECT_EQ(row.op, op_before) << row.name;
  }
}

// Calls the page check directly, without a scene or an operation, to fix which message wins when a
// page breaks more than one role rule.
TEST(PageInvariants, ReportTheFirstViolationInTheFixedOrder) {
  struct Row {
    std::vector<Node> nodes;
    std::string_view message;  // empty: no violation
  };
  // The order of the checks decides, not the order of the nodes. Two brush masks placed before two
  // segment masks still report Segment; two bubble masks before two rendered images report
  // Rendered; two inpainted images before two sources report Source. The first row shows what may
  // repeat: custom images and text nodes.
  const Row rows[] = {
      {{image_node(nid(1), ImageRole::custom), image_node(nid(2), ImageRole::custom), text_node(nid(3)),
        text_node(nid(4)), image_node(nid(5), ImageRole::source), mask_node(nid(6), MaskRole::bubble)},
       ""},
      {{mask_node(nid(1), MaskRole::brush_inpaint), mask_node(nid(2), MaskRole::brush_inpaint),
        mask_node(nid(3), MaskRole::segment), mask_node(nid(4), MaskRole::segment)},
       "more than one Segment mask on page"},
      {{mask_node(nid(1), MaskRole::bubble), mask_node(nid(2), MaskRole::bubble),
        image_node(nid(3), ImageRole::rendered), image_node(nid(4), ImageRole::rendered)},
       "more than one Rendered image on page"},
      {{image_node(nid(1), ImageRole::inpainted), image_node(nid(2), ImageRole::inpainted),
        image_node(nid(3), ImageRole::source), image_node(nid(4), ImageRole::source)},
       "more than one Source image on page"},
      {{image_node(nid(1), ImageRole::inpainted), image_node(nid(2), ImageRole::inpainted)},
       "more than one Inpainted image on page"},
      {{mask_node(nid(1), MaskRole::brush_inpaint), mask_node(nid(2), MaskRole::brush_inpaint)},
       "more than one BrushInpaint mask on page"},
      {{mask_node(nid(1), MaskRole::bubble), mask_node(nid(2), MaskRole::bubble)}, "more than one Bubble mask on page"},
  };
  for (const auto& row : rows) {
    OrderedMap<NodeId, Node> nodes;
    // Filed under their own identifiers, which are distinct within a row, so no node is dropped as
    // a duplicate and only the role rules can fail.
    for (const auto& node : row.nodes) nodes.push_back(node.id, node);
    auto checked = check_page_invariants(nodes);
    if (row.message.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value()) << row.message;
      // Compared as an error value, so the row holds the bare message, without the "scene
      // invariant violated: " that `to_string` puts before it.
      EXPECT_EQ(checked.error(), SceneError(SceneError::Invariant{row.message}));
    }
  }
}

// A page that already breaks the rule (built outside `apply`, e.g. stored
// before the rule was enforced on whole pages) refuses every node added to it.
TEST(SceneApply, BrokenPageRefusesEveryAddNode) {
  Scene scene = scene_with({page_with(pid(1), {mask_node(nid(1), MaskRole::segment), mask_node(nid(2), MaskRole::segment)})});
  const Scene before = scene;
  // A text node has no role and position 0 is valid, so nothing about the addition itself is
  // wrong. The refusal comes from the two segment masks already there, which shows that the whole
  // page is checked.
  Op op = Op::AddNode{pid(1), text_node(nid(3)), 0};
  auto applied = scene.apply(op);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().to_string(), "scene invariant violated: more than one Segment mask on page");
  EXPECT_EQ(scene, before);
}

// What was in the scene always comes back: undo, redo and replay apply in
// restore mode, which does not hold the pages and nodes they bring back to
// the invariants a fresh edit must keep.
TEST(SceneApply, RestoringBringsBackPagesThatBreakAnInvariant) {
  // Breaks the role rule, with two source images under correct identifiers.
  Page two_sources = page_with(pid(1), {image_node(nid(1), ImageRole::source), image_node(nid(2), ImageRole::source)});
  Page misfiled = page_with(pid(2), {});
  // Breaks the other rule: node 3 is filed under key 9.
  misfiled.nodes.push_back(nid(9), text_node(nid(3)));
  struct Row {
    std::string_view name;
    Scene scene;
    Op op;
    std::string fresh_error;
  };
  // The first two rows add a broken page to an empty scene. The third adds a harmless node to a
  // page that is already broken, so both ways of meeting a violation are covered.
  Row rows[] = {
      {"page with two sources", Scene{}, Op::AddPage{two_sources, 0},
       "scene invariant violated: more than one Source image on page"},
      {"node under another id", Scene{}, Op::AddPage{misfiled, 0},
       "scene invariant violated: node stored under another identifier"},
      {"node onto a broken page", scene_with({two_sources}), Op::AddNode{pid(1), text_node(nid(4)), 0},
       "scene invariant violated: more than one Source image on page"},
  };
  for (auto& row : rows) {
    // The fresh attempt works on copies of scene and operation, so that nothing it does can
    // influence the restoring attempt below.
    Scene fresh = row.scene;
    Op op = row.op;
    auto refused = fresh.apply(op);
    ASSERT_FALSE(refused) << row.name;
    EXPECT_EQ(refused.error().to_string(), row.fresh_error) << row.name;
    EXPECT_EQ(fresh, row.scene) << row.name;
    Scene restored = row.scene;
    // The same operation on the same starting scene; only the mode differs from the refused
    // attempt.
    ASSERT_TRUE(restored.apply(row.op, ApplyMode::restore)) << row.name;
    // Shows only that something was added. The exact content is compared in the round trip after
    // the loop.
    EXPECT_NE(restored, row.scene) << row.name;
  }
  // A broken page removed, then brought back by the inverse.
  Scene scene = scene_with({two_sources});
  Op remove = Op::RemovePage{pid(1), {}, 0};
  // Runs in the default `fresh` mode: a removal adds nothing, so the two sources do not stand in
  // its way.
  ASSERT_TRUE(scene.apply(remove));
  // Must be taken after the removal was applied, because the page it adds back is the one recorded
  // then.
  Op inverse = remove.inverse();
  ASSERT_TRUE(scene.apply(inverse, ApplyMode::restore));
  ASSERT_EQ(scene.pages.size(), 1u);
  EXPECT_EQ(*scene.page(pid(1)), two_sources);
}

TEST(SceneApply, PositionsInsertAppendAndPrepend) {
  Scene scene = two_pages();
  // Position 2 equals the number of pages and so appends. Then 0 prepends: from 1, 2 the order
  // becomes 1, 2, 3 and then 4, 1, 2, 3.
  Op append = Op::AddPage{page_with(pid(3), {}), 2};
  Op prepend = Op::AddPage{page_with(pid(4), {}), 0};
  ASSERT_TRUE(scene.apply(append).has_value());
  ASSERT_TRUE(scene.apply(prepend).has_value());
  EXPECT_EQ(scene.pages.keys(), (std::vector{pid(4), pid(1), pid(2), pid(3)}));

  // Page 77 and position 99 are junk that the removal must replace. After the prepend, page 2
  // stands at position 2, counted from 0.
  Op remove = Op::RemovePage{pid(2), page_with(pid(77), {}), 99};
  ASSERT_TRUE(scene.apply(remove).has_value());
  const auto& recorded = std::get<Op::RemovePage>(remove.value);
  EXPECT_EQ(recorded.prev_index, 2u);
  EXPECT_EQ(recorded.prev_page, page_with(pid(2), {}));
  EXPECT_EQ(scene.pages.keys(), (std::vector{pid(4), pid(1), pid(3)}));

  // Position 1 is where the new node ends up: 1, 2, 3 becomes 1, 8, 2, 3, with the later nodes
  // moved one place on.
  Op add_node = Op::AddNode{pid(1), text_node(nid(8)), 1};
  ASSERT_TRUE(scene.apply(add_node).has_value());
  EXPECT_EQ(scene.page(pid(1))->nodes.keys(), (std::vector{nid(1), nid(8), nid(2), nid(3)}));
  // The same node identifier may stand on another page.
  Op same_id_elsewhere = Op::AddNode{pid(3), text_node(nid(8)), 0};
  EXPECT_TRUE(scene.apply(same_id_elsewhere).has_value());
}

TEST(SceneApply, RecordsOnlyTheMembersThePatchCarries) {
  Scene scene = two_pages();
  // The patch names only the page name, while the recorded patch starts with all three members
  // filled. Width 1 and height 2 must be gone afterwards, or an undo would write them into the
  // page.
  Op update_page = Op::UpdatePage{pid(1), PagePatch{"renamed", {}, {}}, PagePatch{"junk", 1, 2}};
  ASSERT_TRUE(scene.apply(update_page).has_value());
  // The identifier's text has 36 characters, so `substr(34)` leaves the last two, which end the
  // fixture's page name.
  EXPECT_EQ(std::get<Op::UpdatePage>(update_page.value).prev, (PagePatch{"page " + pid(1).to_string().substr(34), {}, {}}));
  EXPECT_EQ(scene.page(pid(1))->name, "renamed");
  EXPECT_EQ(scene.page(pid(1))->width, 800u);

  // An empty patch still succeeds and still resets the record. The scene stays equal as a whole,
  // so `updated_at` does not move by itself.
  Op empty_meta = Op::UpdateProjectMeta{{}, ProjectMetaPatch{"junk", {}, {}}};
  const Scene before_meta = scene;
  ASSERT_TRUE(scene.apply(empty_meta).has_value());
  EXPECT_EQ(std::get<Op::UpdateProjectMeta>(empty_meta.value).prev, ProjectMetaPatch{});
  EXPECT_EQ(scene, before_meta);

  // A style without a default font removes it; createdAt never changes.
  scene.project.style.default_font = "Comic Neue";
  // A style that is present but empty replaces the old one whole and so drops the font; an absent
  // style would leave it alone. The time moves because the patch carries one.
  Op meta = Op::UpdateProjectMeta{ProjectMetaPatch{{}, ProjectStyle{}, DateTime::from_unix(5)}, {}};
  const DateTime created = scene.project.created_at;
  ASSERT_TRUE(scene.apply(meta).has_value());
  EXPECT_FALSE(scene.project.style.default_font.has_value());
  EXPECT_EQ(scene.project.updated_at, DateTime::from_unix(5));
  EXPECT_EQ(scene.project.created_at, created);
  // The record holds the former style, font included, which is what an undo needs.
  EXPECT_EQ(std::get<Op::UpdateProjectMeta>(meta.value).prev.style, ProjectStyle{"Comic Neue"});
}

// A clearable member has three states: absent leaves the value, `cleared` empties it, and a value
// sets it. The record uses the same states to describe what was there before.
TEST(SceneApply, ClearableMembersClearAndRecordTheirFormerState) {
  struct Row {
    std::string name;
    std::optional<std::string> before;
    Clearable<std::string> patch;
    std::optional<std::string> after;
    Clearable<std::string> prev;
  };
  // When no value was there, the record says `cleared`, not absent. Setting "Bonjour" on an empty
  // translation must be undone by emptying it, and an absent member would leave "Bonjour" in
  // place. Only an absent patch member gives an absent record.
  const Row rows[] = {
      {"clear a translation", "Hello", cleared, std::nullopt, std::string("Hello")},
      {"set where none was", std::nullopt, std::string("Bonjour"), "Bonjour", cleared},
      {"clear where none was", std::nullopt, cleared, std::nullopt, cleared},
      {"absent keeps", "Hello", {}, "Hello", {}},
  };
  for (const auto& row : rows) {
    Scene scene = scene_with({page_with(pid(1), {text_node(nid(1), row.before)})});
    TextDataPatch data;
    data.translation = row.patch;
    Op op = Op::UpdateNode{pid(1), nid(1), NodePatch{{}, {}, NodeDataPatch(data)}, {}};
    ASSERT_TRUE(scene.apply(op).has_value()) << row.name;
    const auto& node = *scene.page(pid(1))->nodes.find(nid(1));
    EXPECT_EQ(std::get<TextData>(node.kind).translation, row.after) << row.name;
    TextDataPatch expected_prev;
    expected_prev.translation = row.prev;
    // The whole patch is compared, so this also shows that visibility and placement, which the
    // patch left out, were not recorded.
    EXPECT_EQ(std::get<Op::UpdateNode>(op.value).prev, (NodePatch{{}, {}, NodeDataPatch(expected_prev)})) << row.name;
  }

  // An image name can be emptied; a whole style is replaced, stroke and all.
  Scene scene = scene_with({page_with(pid(1), {image_node(nid(1), ImageRole::custom), text_node(nid(2))})});
  // Written straight into the scene to give the image a name to clear. Kind and role stay as they
  // were.
  scene.pages.find(pid(1))->nodes.find(nid(1))->kind = ImageData{ImageRole::custom, testing::blob('c'), 0.5f, 1, 1, "layer"};
  ImageDataPatch image;
  image.name = cleared;
  Op clear_name = Op::UpdateNode{pid(1), nid(1), NodePatch{{}, {}, NodeDataPatch(image)}, {}};
  ASSERT_TRUE(scene.apply(clear_name).has_value());
  EXPECT_FALSE(std::get<ImageData>(scene.page(pid(1))->nodes.find(nid(1))->kind).name.has_value());

  // The first style has a stroke and the second has none. If styles were merged member by member,
  // the first stroke would survive the second update.
  TextStyle stroked{{"A"}, 20.0f, {0, 0, 0, 255}, std::nullopt, TextStrokeStyle{}, std::nullopt};
  TextDataPatch set_style;
  set_style.style = stroked;
  Op first = Op::UpdateNode{pid(1), nid(2), NodePatch{{}, {}, NodeDataPatch(set_style)}, {}};
  ASSERT_TRUE(scene.apply(first).has_value());
  set_style.style = TextStyle{{"B"}, std::nullopt, {1, 2, 3, 4}, std::nullopt, std::nullopt, std::nullopt};
  Op second = Op::UpdateNode{pid(1), nid(2), NodePatch{{}, {}, NodeDataPatch(set_style)}, {}};
  ASSERT_TRUE(scene.apply(second).has_value());
  EXPECT_FALSE(std::get<TextData>(scene.page(pid(1))->nodes.find(nid(2))->kind).style->stroke.has_value());
}

TEST(SceneApply, ReorderRecordsThePreviousOrder) {
  Scene scene = two_pages();
  // Asks for the order the pages already have. That is accepted, and the junk record of one page
  // is replaced by the full former order.
  Op same = Op::ReorderPages{{pid(1), pid(2)}, {pid(2)}};
  ASSERT_TRUE(scene.apply(same).has_value());
  EXPECT_EQ(std::get<Op::ReorderPages>(same.value).prev_order, (std::vector{pid(1), pid(2)}));

  // Moves the last node to the front: 1, 2, 3 becomes 3, 1, 2, and node 2 ends at position 2.
  Op nodes = Op::ReorderNodes{pid(1), {nid(3), nid(1), nid(2)}, {}};
  ASSERT_TRUE(scene.apply(nodes).has_value());
  EXPECT_EQ(std::get<Op::ReorderNodes>(nodes.value).prev_order, (std::vector{nid(1), nid(2), nid(3)}));
  EXPECT_EQ(scene.page(pid(1))->nodes.keys(), (std::vector{nid(3), nid(1), nid(2)}));
  // The nodes keep their content under their identifiers.
  EXPECT_EQ(scene.page(pid(1))->nodes.value_at(2), text_node(nid(2), "Hello"));
}

// A batch stops at the refused member and keeps what came before; the error
// is the member's own text, and its place is reported beside it.
TEST(SceneApply, BatchStopsAtTheRefusedMemberAndSaysWhere) {
  Scene scene = two_pages();
  // The inner batch renames page 2 and then fails on the missing page 9. As the second member of
  // the outer batch, it also keeps the third member from running.
  Op inner_failing = Op::Batch{{Op::UpdatePage{pid(2), PagePatch{"inner", {}, {}}, {}},
                                Op::RemovePage{pid(9), {}, 0}},
                               "inner"};
  Op batch = Op::Batch{{Op::UpdatePage{pid(1), PagePatch{"first", {}, {}}, {}}, inner_failing,
                        Op::UpdatePage{pid(1), PagePatch{"third", {}, {}}, {}}},
                       "outer"};
  auto applied = scene.apply(batch);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().to_string(), "page not found: " + pid(9).to_string());
  // Positions count from 0, outermost batch first: member 1 of the outer batch, then member 1 of
  // the inner one.
  EXPECT_EQ(applied.error().batch_path, (std::vector<std::size_t>{1, 1}));
  // Both renames made before the refusal stay, the one inside the nested batch included; nothing
  // is rolled back.
  EXPECT_EQ(scene.page(pid(1))->name, "first");
  EXPECT_EQ(scene.page(pid(2))->name, "inner");
  // The records tell how far the batch came: the first member holds the page's former name, while
  // the third is still empty.
  const auto& ops = std::get<Op::Batch>(batch.value).ops;
  EXPECT_EQ(std::get<Op::UpdatePage>(ops[0].value).prev.name, "page " + pid(1).to_string().substr(34));
  EXPECT_EQ(std::get<Op::UpdatePage>(ops[2].value).prev, PagePatch{});  // not applied

  // With no member to refuse, an empty batch succeeds and changes nothing.
  Op empty = Op::Batch{{}, "nothing"};
  const Scene before = scene;
  EXPECT_TRUE(scene.apply(empty).has_value());
  EXPECT_EQ(scene, before);
}

// Covers redo: one operation is applied, undone and applied again, and its record must follow the
// scene as it is at each application.
TEST(SceneApply, ApplyingAgainRecordsFreshValues) {
  Scene scene = two_pages();
  Op op = Op::UpdatePage{pid(1), PagePatch{{}, 10, {}}, {}};
  ASSERT_TRUE(scene.apply(op).has_value());
  EXPECT_EQ(std::get<Op::UpdatePage>(op.value).prev.width, 800u);
  Op undo = op.inverse();
  ASSERT_TRUE(scene.apply(undo).has_value());
  // Changes the width from 800 to 640 behind the operation's back. The second application must
  // record 640; a record kept from the first would make the next undo bring back 800.
  scene.pages.find(pid(1))->width = 640;  // the scene moved on meanwhile
  ASSERT_TRUE(scene.apply(op).has_value());
  EXPECT_EQ(std::get<Op::UpdatePage>(op.value).prev.width, 640u);
}

}  // namespace
}  // namespace velumi::core
