/*
 * Checks the scene model piece by piece: creation and page lookup, identifiers, the ordered map,
 * record defaults with their text forms, and the font catalogue. Each test builds its own values,
 * so the tests can run in any order. Within the map test, however, one map is changed step by
 * step, and every expected order rests on the steps before it. The text and index checks fix exact
 * spellings and numbers, so a renamed value or a moved variant alternative fails here.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/font/font_source.h"
#include "core/font/google_font_catalog.h"
#include "core/scene/scene.h"
#include "core/tests/scene_fixtures.h"

namespace velumi::core {
namespace {

using testing::nid;
using testing::pid;

TEST(Scene, CreateIsEmptyWithEqualDates) {
  Scene scene = Scene::create();
  EXPECT_TRUE(scene.pages.empty());
  EXPECT_EQ(scene.project.name, "");
  EXPECT_FALSE(scene.project.style.default_font.has_value());
  EXPECT_EQ(scene.project.created_at, scene.project.updated_at);
  // Two default dates would also be equal, so this line proves that create() really sets the time.
  EXPECT_NE(scene.project.created_at, DateTime());
}

TEST(Scene, PageLookupFindsOnlyStoredPages) {
  Scene scene = testing::scene_with({testing::page_with(pid(1), {}), testing::page_with(pid(2), {})});
  ASSERT_NE(scene.page(pid(2)), nullptr);
  EXPECT_EQ(scene.page(pid(2))->id, pid(2));
  EXPECT_EQ(scene.page(pid(3)), nullptr);
  // Looking the page up again after removal shows that page() follows the live map and does not
  // return a stale entry.
  scene.pages.remove(pid(2));
  EXPECT_EQ(scene.page(pid(2)), nullptr);
}

TEST(Identifiers, FreshOnesIncreaseAndRoundTripAsText) {
  PageId a = PageId::generate(), b = PageId::generate();
  EXPECT_LT(a, b);
  // The text has a fixed width and lower-case digits, so comparing it as text gives the same order
  // as comparing the ids.
  EXPECT_LT(a.to_string(), b.to_string());
  // Index 14 is the UUID version digit: 8 digits, a dash, 4 digits and a dash come before it.
  // Version 7 starts with a timestamp.
  EXPECT_EQ(a.to_string()[14], '7');
  EXPECT_EQ(PageId::parse(a.to_string()).value(), a);
  // Parsing takes upper case and other versions (this one is version 4), while writing gives lower
  // case.
  auto upper = NodeId::parse("67E55044-10B1-426F-9247-BB680E5FE0C8").value();
  EXPECT_EQ(upper.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The last group is one digit short, and the message counts groups from 0, so the fifth is group
  // 4.
  EXPECT_EQ(NodeId::parse("67e55044-10b1-426f-9247-bb680e5fe0c").error().message(),
            "UUID parsing failed: invalid group length in group 4: expected 12, found 11");
}

// The map keeps its order through inserts, removals and reorders, and its
// index agrees with the order after every change.
TEST(OrderedMap, KeepsOrderAndIndexThroughEveryChange) {
  OrderedMap<int, std::string> map;
  // An ASSERT here leaves only the lambda, so the test goes on with its later steps after a
  // failure.
  auto expect_order = [&](std::vector<int> keys) {
    ASSERT_EQ(map.keys(), keys);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(map.index_of(keys[i]), i);
      ASSERT_EQ(*map.find(keys[i]), std::to_string(keys[i]));
    }
  };
  for (int k : {1, 2, 3}) EXPECT_TRUE(map.push_back(k, std::to_string(k)));
  EXPECT_FALSE(map.push_back(2, "dup"));
  // Inserting at 0 gives 0, 1, 2, 3; inserting 9 at position 2 then gives 0, 1, 9, 2, 3. With five
  // entries, position 6 is refused.
  EXPECT_TRUE(map.insert(0, 0, "0"));
  EXPECT_TRUE(map.insert(2, 9, "9"));
  EXPECT_FALSE(map.insert(6, 7, "7"));  // beyond the end
  expect_order({0, 1, 9, 2, 3});
  auto removed = map.remove(9);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->index, 2u);
  EXPECT_EQ(removed->value, "9");
  EXPECT_FALSE(map.remove(9).has_value());
  expect_order({0, 1, 2, 3});
  EXPECT_TRUE(map.reorder(std::vector<int>{3, 1, 0, 2}));
  expect_order({3, 1, 0, 2});
  // A reorder must name each present key exactly once. A missing key, an unknown key (5) and a
  // repeated key (1) are refused in turn, and the order stays as it was.
  EXPECT_FALSE(map.reorder(std::vector<int>{3, 1, 0}));
  EXPECT_FALSE(map.reorder(std::vector<int>{3, 1, 0, 5}));
  EXPECT_FALSE(map.reorder(std::vector<int>{3, 1, 1, 2}));
  expect_order({3, 1, 0, 2});
  // An entry filled in where it stands; a present key is refused untouched.
  std::string* filled = map.try_emplace_back(4);
  ASSERT_NE(filled, nullptr);
  EXPECT_TRUE(filled->empty());
  *filled = "4";
  EXPECT_EQ(map.try_emplace_back(1), nullptr);
  expect_order({3, 1, 0, 2, 4});
  // Takes the map back to four entries so that it can equal the one built below.
  map.remove(4);

  OrderedMap<int, std::string> other;
  for (int k : {3, 1, 0, 2}) other.push_back(k, std::to_string(k));
  EXPECT_EQ(map, other);
  // Same entries in another order: equality takes the order into account.
  other.reorder(std::vector<int>{1, 3, 0, 2});
  EXPECT_NE(map, other);
}

TEST(SceneRecords, DefaultsAndTextForms) {
  TextData text;
  EXPECT_EQ(text.confidence, 0.0f);
  EXPECT_FALSE(text.lock_layout_box);
  EXPECT_FALSE(text.translation.has_value());
  TextStrokeStyle stroke;
  EXPECT_TRUE(stroke.enabled);
  EXPECT_EQ(stroke.color, (Rgba{255, 255, 255, 255}));
  EXPECT_FALSE(stroke.width_px.has_value());
  EXPECT_EQ(ImageData{}.opacity, 1.0f);
  EXPECT_EQ(Node{}.transform, Transform{});

  for (auto role : {ImageRole::source, ImageRole::inpainted, ImageRole::rendered, ImageRole::custom})
    EXPECT_EQ(parse_image_role(text_of(role)), role);
  for (auto role : {MaskRole::brush_inpaint, MaskRole::segment, MaskRole::bubble})
    EXPECT_EQ(parse_mask_role(text_of(role)), role);
  EXPECT_EQ(text_of(MaskRole::brush_inpaint), "brushInpaint");
  EXPECT_EQ(parse_text_direction("vertical"), TextDirection::vertical);
  EXPECT_FALSE(parse_text_direction("Horizontal").has_value());
  EXPECT_FALSE(parse_text_align("Left").has_value());
  EXPECT_EQ(text_of(FontSource::google), "google");
  EXPECT_EQ(message_name(NodeKindTag::mask), "Mask");

  // Variant indices are the stored ones.
  EXPECT_EQ(NodeKind(TextData{}).index(), 1u);
  EXPECT_EQ(kind_tag(NodeDataPatch(ImageDataPatch{})), NodeKindTag::image);
  EXPECT_EQ(NodeDataPatch(ImageDataPatch{}).index(), 1u);
  // An alternative added ahead of ReorderNodes would shift 8 and 9 and fail here.
  EXPECT_EQ(Op(Op::UpdateProjectMeta{}).index(), 0u);
  EXPECT_EQ(Op(Op::ReorderNodes{}).index(), 8u);
  EXPECT_EQ(Op(Op::Batch{}).index(), 9u);
}

TEST(FontCatalog, KeepsVariantsInCatalogueOrder) {
  GoogleFontCatalog catalog{{GoogleFontEntry{"Noto Sans JP", "sans-serif", {"japanese", "latin"},
                                             {{"normal", 100, "NotoSansJP[wght].ttf"},
                                              {"normal", 1000, "NotoSansJP[wght].ttf"}}}}};
  EXPECT_EQ(catalog.fonts[0].variants[1].weight, 1000);
  // Two weights may share one file; they stay separate variants.
  EXPECT_EQ(catalog.fonts[0].variants[0].filename, catalog.fonts[0].variants[1].filename);
  EXPECT_TRUE(GoogleFontCatalog{}.fonts.empty());
}

}  // namespace
}  // namespace velumi::core
