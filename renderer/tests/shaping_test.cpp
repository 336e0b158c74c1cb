/*
 * Checks text shaping from a single run up to fallback between several fonts. One test takes the
 * output of the hb-shape program as the expected result; the others pin how shape_script_runs
 * splits text by script and font, the order of its glyphs, and its answer to empty, unusable or
 * huge input. Glyphs point at the Font they were drawn with, so the tests compare addresses and
 * keep their Font objects alive while reading the runs. Tests that need system fonts or the
 * program are skipped where those are absent.
 */
#include "base/tests/missing_environment.h"
#include "renderer/shape/shaping.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "renderer/font/font_loading.h"
#include "renderer/shape/shaping_chunks.h"
#include "renderer/testing/test_fonts.h"

namespace velumi::renderer {
namespace {

using velumi::testing::kDejaVu;
const std::filesystem::path kNotoCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

struct HbGlyph {
  std::uint32_t id, cluster;
  int dx, dy, ax, ay;
};

// What `hb-shape` makes of the same font and text, in font units.
std::vector<HbGlyph> hb_shape(const std::filesystem::path& font, const std::string& text, const std::string& extra) {
  // The regular expression below depends on these options: --no-glyph-names prints glyph ids as
  // numbers, and --utf8-clusters makes clusters byte offsets, the unit ShapedGlyph::cluster is
  // compared in.
  const std::string command = "hb-shape --output-format=json --no-glyph-names --utf8-clusters " + extra + " '" +
                              font.string() + "' '" + text + "'";
  std::string out;
  // If the pipe cannot be opened, the result is an empty vector, which the caller has to check
  // for.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  std::vector<HbGlyph> glyphs;
  // Matches one glyph object with its keys in exactly this order. Offsets and advances may be
  // negative, ids and clusters may not.
  const std::regex item(R"re(\{"g":(\d+),"cl":(\d+),"dx":(-?\d+),"dy":(-?\d+),"ax":(-?\d+),"ay":(-?\d+)\})re");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), item); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    glyphs.push_back({static_cast<std::uint32_t>(std::stoul(m[1])), static_cast<std::uint32_t>(std::stoul(m[2])),
                      std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])});
  }
  return glyphs;
}

// Both system fonts are required for every test of this fixture, even one that loads only DejaVu.
// GoogleTest builds a new fixture object per test, so each starts with an empty db_.
class Shaping : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kDejaVu) || !std::filesystem::exists(kNotoCjk))
      VELUMI_SKIP_MISSING_ENVIRONMENT() << "fonts-dejavu-core and fonts-noto-cjk are needed";
  }
  // Loads the faces of a file into db_ and returns one of them. A font collection holds several
  // faces, so a PostScript name can select the wanted one; that lookup searches db_ and must come
  // after the load that fills it.
  Font load(const std::filesystem::path& path, std::string_view postscript = {}) {
    auto font = load_font_faces(db_, testing::read_font_file(path));
    if (!postscript.empty()) font = load_face_by_postscript_name(db_, postscript);
    EXPECT_TRUE(font) << font.error().to_string();
    return *font;
  }
  FontDatabase db_;
};

TEST_F(Shaping, MatchesHbShape) {
  if (std::system("hb-shape --version > /dev/null 2>&1") != 0)
    VELUMI_SKIP_MISSING_ENVIRONMENT() << "libharfbuzz-bin is not installed";
  Font dejavu = load(kDejaVu);
  const float size = 32;
  // Turns font units into pixels. In a font of 2048 units per em, size 32 gives 32 / 2048 = 1/64,
  // so an advance of 1024 units becomes 16 px.
  const float scale = size / dejavu.units_per_em().value();
  struct Case {
    std::string text;
    ShapeDirection direction;
    std::optional<Tag4> script;
    // Repeats the row's direction and script for hb-shape, so that both sides shape under the same
    // settings.
    std::string hb_options;
  } cases[] = {
      {"office AVAWa fi", ShapeDirection::left_to_right, std::nullopt, ""},
      {"שָׁלוֹם עולם", ShapeDirection::right_to_left, tag4("Hebr"), "--direction=rtl --script=Hebr"},
      {"مرحبا بالعالم", ShapeDirection::right_to_left, tag4("Arab"), "--direction=rtl --script=Arab"},
      {"e\u0301A\u030A", ShapeDirection::left_to_right, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<HbGlyph> expected = hb_shape(kDejaVu, c.text, c.hb_options);
    // Catches a command that failed or printed something the parser did not match, before the
    // glyph counts are compared and shape() gets the blame.
    ASSERT_FALSE(expected.empty());
    auto run = shape(c.text, dejavu, {.font_size = size, .direction = c.direction, .script = c.script});
    ASSERT_TRUE(run) << run.error().to_string();
    ASSERT_EQ(run->glyphs.size(), expected.size());
    // Summed in glyph order to check that the run's total advance equals the sum of its glyphs'
    // advances.
    float advance = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const ShapedGlyph& g = run->glyphs[i];
      EXPECT_EQ(g.glyph_id, expected[i].id) << i;
      EXPECT_EQ(g.cluster, expected[i].cluster) << i;
      EXPECT_FLOAT_EQ(g.x_advance, expected[i].ax * scale) << i;
      EXPECT_FLOAT_EQ(g.y_advance, expected[i].ay * scale) << i;
      EXPECT_FLOAT_EQ(g.x_offset, expected[i].dx * scale) << i;
      EXPECT_FLOAT_EQ(g.y_offset, expected[i].dy * scale) << i;
      EXPECT_EQ(g.font, &dejavu);
      advance += g.x_advance;
    }
    EXPECT_FLOAT_EQ(run->advance_x, advance);
  }
}

TEST_F(Shaping, ScriptRuns) {
  Font dejavu = load(kDejaVu);
  Font cjk = load(kNotoCjk, "NotoSansCJKjp-Regular");
  // The order is the priority: DejaVu draws what it covers and the CJK face takes the rest. With
  // cjk_only the font cannot change, so any split comes from the script.
  const Font* with_fallback[] = {&dejavu, &cjk};
  const Font* cjk_only[] = {&cjk};
  // Punctuation and digits join a neighbouring script: the brackets around 漢字 stay in its run, and
  // "12 " belongs to the Hebrew run. Kana after Han starts a new run, though both carry the tag
  // Hani; three Han characters of 3 bytes each put that start at byte 9.
  struct Case {
    std::string text;
    std::span<const Font* const> fonts;
    // per run: first cluster, script tag ("" for none), font
    std::vector<std::tuple<std::uint32_t, std::string, const Font*>> runs;
  } cases[] = {
      {"abc漢字", with_fallback, {{0, "", &dejavu}, {3, "Hani", &cjk}}},
      {"abc漢字", cjk_only, {{0, "", &cjk}, {3, "Hani", &cjk}}},
      {"漢字漢ひら", cjk_only, {{0, "Hani", &cjk}, {9, "Hani", &cjk}}},
      {"「漢字」。", cjk_only, {{0, "Hani", &cjk}}},
      {"「漢字」。abc", cjk_only, {{0, "Hani", &cjk}, {15, "", &cjk}}},
      {"e\u0301te\u0301", with_fallback, {{0, "", &dejavu}}},
      {"12 שלום", with_fallback, {{0, "Hebr", &dejavu}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto runs = shape_script_runs(c.text, c.fonts, {.font_size = 20});
    ASSERT_TRUE(runs) << runs.error().to_string();
    ASSERT_EQ(runs->size(), c.runs.size());
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      const auto& [cluster, script, font] = c.runs[i];
      const ShapedRun& run = (*runs)[i];
      ASSERT_FALSE(run.glyphs.empty());
      // The smallest cluster marks where a run starts in the text. Glyphs of right-to-left text
      // come in visual order, so the first glyph may belong to the last letter.
      std::uint32_t first = UINT32_MAX;
      for (const ShapedGlyph& g : run.glyphs) {
        first = std::min(first, g.cluster);
        EXPECT_EQ(g.font, font);
      }
      EXPECT_EQ(first, cluster) << "run " << i;
      EXPECT_EQ(run.script ? std::string(run.script->begin(), run.script->end()) : "", script) << "run " << i;
    }
  }
}

TEST_F(Shaping, RightToLeftRunComesInVisualOrder) {
  Font dejavu = load(kDejaVu);
  const Font* fonts[] = {&dejavu};
  const std::string text = "אבג";
  auto runs = shape_script_runs(text, fonts, {.font_size = 20, .direction = ShapeDirection::right_to_left});
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  std::vector<std::uint32_t> clusters;
  for (const ShapedGlyph& g : (*runs)[0].glyphs) clusters.push_back(g.cluster);
  // Each Hebrew letter takes two bytes, so the letters start at 0, 2 and 4, and the leftmost glyph
  // is the last letter.
  EXPECT_EQ(clusters, (std::vector<std::uint32_t>{4, 2, 0}));
}

TEST(ShapingFallback, StickyFallbackAndScale) {
  FontDatabase db = FontDatabase::over_folder(testing::test_fonts_dir());
  Font f0 = load_face_by_postscript_name(db, "CoverZero").value();  // a b c space
  Font f1 = load_face_by_postscript_name(db, "CoverOne").value();   // x y
  Font f2 = load_face_by_postscript_name(db, "CoverTwo").value();   // x z
  // The first font is the primary, the others are fallbacks in order. In "ab yz" the primary draws
  // a, b and the space, F1 draws y, and z moves on to F2 because F1 lacks it.
  const Font* fonts[] = {&f0, &f1, &f2};
  struct Case {
    std::string text;
    std::vector<const Font*> per_glyph;
  } cases[] = {
      {"zx", {&f2, &f2}},            // x stays with the fallback that drew z
      {"zax", {&f2, &f0, &f1}},      // the primary in between: x starts again from F1
      {"xz", {&f1, &f2}},
      {"q", {&f0}},                  // nobody covers q: the primary draws its missing glyph
      {"zqx", {&f2, &f0, &f1}},
      {"ab yz", {&f0, &f0, &f0, &f1, &f2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto runs = shape_script_runs(c.text, fonts, {.font_size = 20});
    ASSERT_TRUE(runs) << runs.error().to_string();
    // Flattened over all runs, so the rows pin the font of each glyph but not where the runs are
    // cut.
    std::vector<const Font*> drawn;
    for (const ShapedRun& run : *runs)
      for (const ShapedGlyph& g : run.glyphs) drawn.push_back(g.font);
    EXPECT_EQ(drawn, c.per_glyph);
  }
  // Every test glyph advances 500 of 1000 units: 10 px at size 20.
  auto run = shape("ab", f0, {.font_size = 20});
  ASSERT_TRUE(run);
  EXPECT_FLOAT_EQ(run->glyphs[0].x_advance, 10);
  EXPECT_FLOAT_EQ(run->advance_x, 20);

  // Empty text and an empty font list both succeed with no runs; neither is an error.
  EXPECT_TRUE(shape_script_runs("", fonts, {})->empty());
  EXPECT_TRUE(shape_script_runs("abc", {}, {})->empty());
}

// Scaling divides the font size by the units per em, so zero has to be refused before any glyph is
// scaled. The Font is built directly from a record and bytes, and the record supplies the name
// quoted in the error.
TEST(ShapingFallback, FontWithZeroUnitsPerEmIsRefused) {
  FaceRecord record;
  record.post_script_name = "ZeroEm";
  Font zero(record, std::make_shared<const FontBytes>(testing::test_font_bytes("bytes/zero_upem.ttf")));
  const Font* fonts[] = {&zero};
  auto runs = shape_script_runs("a", fonts, {.font_size = 20});
  ASSERT_FALSE(runs);
  EXPECT_EQ(runs.error().to_string(), "font `ZeroEm` declares 0 units per em");
}

// One letter and endless combining marks: in one call, HarfBuzz's 16-bit
// attachment distance overflows past 65536 marks (with Comic Neue, the
// first Latin default) and its assertion ends the process.
TEST(ShapingLimits, TextTheLibraryCannotTakeIsShapedInChunks) {
  const std::filesystem::path comic = "/usr/share/fonts/opentype/comic-neue/ComicNeue-Regular.otf";
  if (!std::filesystem::exists(comic)) VELUMI_SKIP_MISSING_ENVIRONMENT() << "fonts-comic-neue is needed";
  FontDatabase db;
  Font font = load_font_faces(db, testing::read_font_file(comic)).value();
  const Font* fonts[] = {&font};
  auto accented = [](std::size_t marks) {
    std::string text = "a";
    for (std::size_t i = 0; i < marks; ++i) text += "\xCC\x81";
    return text;
  };
  std::string words;
  for (int i = 0; i < 3000; ++i) words += "ab ";
  struct Row {
    const char* what;
    // Upper bound on glyphs over all runs. Marks past kMaxClusterChars are dropped, so a million
    // marks yield no more glyphs than 70,000 do.
    std::string text;
    std::size_t max_glyphs;
  } rows[] = {
      {"70,000 marks on one letter", accented(70'000), 1 + kMaxClusterChars},
      {"1,000,000 marks on one letter", accented(1'000'000), 1 + kMaxClusterChars},
      {"9,000 characters of words without a break", words, 9000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto runs = shape_script_runs(row.text, fonts, {.font_size = 20});
    ASSERT_TRUE(runs) << runs.error().to_string();
    std::size_t glyphs = 0;
    // Kept across runs on purpose: clusters must not step back at a chunk border, which would
    // happen if a later chunk counted its offsets from its own start.
    std::uint32_t last_cluster = 0;
    for (const ShapedRun& run : *runs) {
      EXPECT_LE(run.glyphs.size(), kMaxShapingRunChars);
      for (const ShapedGlyph& g : run.glyphs) {
        EXPECT_GE(g.cluster, last_cluster);
        EXPECT_LT(g.cluster, row.text.size());
        last_cluster = g.cluster;
      }
      glyphs += run.glyphs.size();
    }
    EXPECT_GT(glyphs, 0u);
    EXPECT_LE(glyphs, row.max_glyphs);
    // The words contain no long cluster, so nothing may be dropped: 3000 * 3 characters must give
    // exactly 9000 glyphs. The row is recognised by its max_glyphs, so the two numbers have to
    // change together.
    if (row.max_glyphs == 9000) { EXPECT_EQ(glyphs, 9000u); }
  }
  // A direct call with more than one chunk's worth is refused, not handed on.
  auto whole = shape(accented(70'000), font, {.font_size = 20});
  // One byte for the letter and two for each of 70,000 marks make the 140001 bytes in the message.
  // Cutting is done by shape_script_runs; shape() itself returns an error.
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().to_string(), "text of 140001 bytes is too long to shape in one chunk (at most 16384)");
}

}  // namespace
}  // namespace velumi::renderer
