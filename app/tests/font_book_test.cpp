/*
 * Checks how a requested family or PostScript name ends up as a face. The lookup by family is
 * tried alone on hand-made records, then a whole FontBook is run over a folder of test fonts and a
 * small catalogue, and last the default families are tried on the machine's own fonts. Book tests
 * work in a scratch data root, where files put under "fonts/google" stand for finished downloads.
 * As several routes can lead to the same name, the resolution test also reads a captured log to
 * see which route was taken.
 */
#include "app/renderer/font_book.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/ranges.h>

#include "base/log/log.h"
#include "base/tests/missing_environment.h"
#include "base/tests/scratch_dir.h"
#include "renderer/font/font_loading.h"
#include "renderer/script/script_scan.h"
#include "renderer/shape/shaping.h"
#include "renderer/testing/test_fonts.h"

namespace velumi::app {
namespace {

namespace fs = std::filesystem;
using renderer::FaceRecord;

// Families beside the test fonts' "Open Sans", "Zilla" and "abc".
constexpr std::string_view kBookCatalog = R"({"fonts": [
  {"family": "Bangers", "category": "display", "subsets": ["latin"],
   "variants": [{"style": "normal", "weight": 400, "filename": "Bangers-Regular.ttf"},
                {"style": "italic", "weight": 700, "filename": "Bangers-BoldItalic.ttf"}]},
  {"family": "Open Sans", "category": "sans-serif", "subsets": ["latin"],
   "variants": [{"style": "normal", "weight": 400, "filename": "OpenSans[wdth,wght].ttf"},
                {"style": "italic", "weight": 400, "filename": "OpenSans-Italic[wdth,wght].ttf"}]},
  {"family": "Abel", "category": "sans-serif", "subsets": ["latin"],
   "variants": [{"style": "normal", "weight": 400, "filename": "Abel-Regular.ttf"}]}
]})";

// Gives each test a data root of its own. Books made within one test share that root, so they see
// the same cached Google files even when their font folders differ.
class FontBookTest : public ::testing::Test {
 protected:
  // On failure the test is marked failed and a default-made book is returned, so that callers can
  // use the pointer without a check.
  std::shared_ptr<FontBook> book(const fs::path& folder) {
    auto made = FontBook::create({.font_folder = folder, .data_root = scratch_.path(), .google = {kBookCatalog, {}}});
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? *made : std::make_shared<FontBook>();
  }
  std::shared_ptr<FontBook> book() { return book(testing::test_fonts_dir()); }
  // Places a file where the book looks for a downloaded variant: a folder named after the family
  // in lower case without spaces, then the catalogue's file name. The default content is no real
  // font, which is enough for listing a variant as cached and for resolving its name.
  void cache(const fs::path& relative, std::string_view content = "font bytes") {
    const fs::path path = scratch_.path() / "fonts" / "google" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  ScratchDir scratch_;
};

// Builds a face with only the fields the lookup needs. An empty PostScript name is allowed and
// stands for a face that matches by family but has no name to return.
FaceRecord record(std::string post_script_name, std::vector<std::string> families) {
  FaceRecord face;
  face.post_script_name = std::move(post_script_name);
  for (std::string& family : families) face.families.push_back({std::move(family), "en"});
  return face;
}

TEST(FontFamilyLookup, TrimsFoldsCaseAndTriesLinuxStandIns) {
  // Order matters here: the face without a PostScript name comes before "NamelessToo", which
  // shares its family, so that a search going on past the first match would be noticed.
  const std::vector<FaceRecord> faces = {
      record("SegoeUISymbol", {"Segoe UI Symbol"}),
      record("ArialMT", {"Arial"}),
      record("", {"Nameless", "Other Name"}),
      record("NamelessToo", {"Nameless"}),
      record("ΣίγμαSans", {"Σίγμα Sans"}),
      record("NotoSansCJKsc-Regular", {"Noto Sans CJK SC"}),
      record("ComicNeue-Regular", {"Comic Neue"}),
      record("LiberationSans", {"Liberation Sans"}),
      record("NotoSansThai-Regular", {"Noto Sans Thai"}),
  };
  // An expected nullopt covers both a name that matches nothing and one whose first match has no
  // PostScript name. White space is dropped only at the ends, so "Seg oe UI Symbol" does not
  // match.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" segoe ui symbol ", "SegoeUISymbol"},
      {"arialmt", "ArialMT"},  // compared with PostScript names too
      {"ARIAL", "ArialMT"},
      {"\u3000Arial\t", "ArialMT"},  // Unicode white space is trimmed
      {"other name", std::nullopt},  // the first match has no PostScript name: the search stops there
      {"nameless", std::nullopt},
      {"ΣΊΓΜΑ SANS", "ΣίγμαSans"},  // full case mapping
      {"Seg oe UI Symbol", std::nullopt},
      {"", std::nullopt},
      // Windows families with no face of their own
      {"Microsoft YaHei", "NotoSansCJKsc-Regular"},
      {"Comic Sans MS", "ComicNeue-Regular"},
      {"Leelawadee UI", "NotoSansThai-Regular"},
      {"leelawadee", "NotoSansThai-Regular"},
      {" Tahoma", "NotoSansThai-Regular"},
      {"Segoe UI", std::nullopt},  // its stand-in, DejaVu Sans, is not among these faces
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(postscript_name_for_family(faces, name), expected) << name;

  // A family that has a face of its own keeps it rather than its stand-in.
  const std::vector<FaceRecord> with_arial = {record("LiberationSans", {"Liberation Sans"}),
                                              record("Arial-Real", {"Arial"})};
  EXPECT_EQ(postscript_name_for_family(with_arial, "arial"), "Arial-Real");
  EXPECT_EQ(postscript_name_for_family(with_arial, "ArialMT"), "LiberationSans");
}

TEST_F(FontBookTest, StartsWithTheFallbackFacesItFinds) {
  auto fonts = book();
  // Of the fallback families only Segoe UI Symbol is in the test folder; the absent ones are left
  // out without an error.
  ASSERT_EQ(fonts->fallback_fonts().size(), 1u);
  EXPECT_EQ(fonts->fallback_fonts()[0].face().post_script_name, "SegoeUISymbol");
  EXPECT_TRUE(fonts->fallback_fonts()[0].covers(U'\u2605'));
  // Creating the book also creates the cache folder, before anything has been downloaded.
  EXPECT_TRUE(fs::is_directory(scratch_.path() / "fonts" / "google"));

  auto locked = fonts->lock_database();
  ASSERT_TRUE(locked);
  // The first star opens the result, the second goes through the lock's guard to the database.
  auto again = renderer::load_face_by_postscript_name(**locked, "SegoeUISymbol");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->same_load(fonts->fallback_fonts()[0])) << "the fallback face sits in the face cache";

  // No fallback family at all is no error.
  ScratchDir empty;
  auto bare = book(empty.path());
  EXPECT_TRUE(bare->fallback_fonts().empty());
  EXPECT_EQ(bare->lock_database().value()->size(), 0u);
}

TEST_F(FontBookTest, FailsOnlyThroughTheGoogleFontsService) {
  // With a regular file named "fonts" in the way, the directory "fonts/google" cannot be created.
  // The temporary stream is closed at the end of the statement, so the file is there before the
  // book is made.
  std::ofstream(scratch_.path() / "fonts") << "a file where the cache folder goes";
  // Calls `create` directly, since the fixture's `book` would report the expected failure as a
  // test failure.
  auto made = FontBook::create({.font_folder = testing::test_fonts_dir(), .data_root = scratch_.path(), .google = {}});
  ASSERT_FALSE(made);
  const std::string chain = made.error().to_string();
  EXPECT_TRUE(chain.starts_with("failed to initialize Google Fonts service: failed to create Google Fonts cache dir"))
      << chain;
}

TEST_F(FontBookTest, ListsFacesAndCatalogueVariantsInOrder) {
  // Only the bold italic is cached, so the two Bangers rows below must differ in their last
  // column.
  cache("bangers/Bangers-BoldItalic.ttf");
  auto fonts = book();
  auto list = fonts->list_fonts();
  ASSERT_TRUE(list) << list.error().to_string();

  std::vector<std::string> rows;
  for (const core::FontFaceInfo& info : *list)
    rows.push_back(fmt::format("{}|{}|{}|{}|{}", info.family_name, info.post_script_name,
                               info.source == core::FontSource::system ? "system" : "google",
                               info.category.value_or("-"), info.cached));
  // Rows are ordered by family and then by PostScript name, with both sources mixed. A family that
  // is installed and also in the catalogue keeps all its rows, as Open Sans does. Catalogue
  // variants are named by family and weight, with an "i" for italic: weight 700 italic of Bangers
  // is "Bangers:700i". Installed faces have no category and count as cached.
  const std::vector<std::string> expected = {
      "Abel|Abel:400|google|sans-serif|false",
      "Arial|ArialMT|system|-|true",
      "Bangers|Bangers:400|google|display|false",
      "Bangers|Bangers:700i|google|display|true",
      "Bytes Only|BytesOnly|system|-|true",
      "Cover One|CoverOne|system|-|true",
      "Cover Two|CoverTwo|system|-|true",
      "Cover Zero|CoverZero|system|-|true",
      "Heavy Test|HeavyTest-BoldItalic|system|-|true",
      "Open Sans|Open Sans:400|google|sans-serif|false",  // ' ' sorts before 'S'
      "Open Sans|Open Sans:400i|google|sans-serif|false",
      "Open Sans|OpenSans-Regular|system|-|true",
      "Pair One|PairOne|system|-|true",
      "Pair Two|PairTwo|system|-|true",
      "Segoe UI Symbol|SegoeUISymbol|system|-|true",
      "Zilla|Zilla-Regular|system|-|true",
      "abc|abc-Regular|system|-|true",  // bytes: upper case first
  };
  EXPECT_EQ(rows, expected);
}

TEST_F(FontBookTest, ResolvesPostScriptNamesStepByStep) {
  cache("bangers/Bangers-BoldItalic.ttf");
  cache("abel/Abel-Regular.ttf");
  // A directory under the font's file name: the path exists, but reading it as a file fails.
  fs::create_directories(scratch_.path() / "fonts" / "google" / "opensans" / "OpenSans[wdth,wght].ttf");
  auto fonts = book();
  ScratchDir empty;
  // Has no installed faces but shares the cache folder, so a catalogue name can still get as far
  // as the cached entry.
  auto bare = book(empty.path());

  auto sink = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(sink);
  // The steps are logged at debug level, so without this filter the sink would not receive the
  // events checked below.
  log::set_filter("info,velumi_app::renderer=debug");

  using Families = std::vector<std::string>;
  // One request and its outcome. The step is checked beside the name because "ArialMT" is the
  // answer both of a real match and of the last resort.
  struct Case {
    std::shared_ptr<FontBook> book;
    Families families;
    std::optional<std::string_view> text;
    std::string expected;
    std::string step;  // the debug event that names the way it resolved; empty: the warning
  } cases[] = {
      {fonts, {}, std::nullopt, "ArialMT", "Resolved via exact PS name: ArialMT"},
      {bare, {}, std::nullopt, "ArialMT", ""},
      {fonts, {"Zilla-Regular"}, std::nullopt, "Zilla-Regular", "Resolved via exact PS name: Zilla-Regular"},
      {fonts, {"Bangers:700i"}, std::nullopt, "Bangers:700i", "Resolved via Google Font variant: Bangers:700i"},
      {fonts, {"Bangers:400"}, std::nullopt, "ArialMT", ""},  // in the catalogue, not cached
      {fonts, {" open sans "}, std::nullopt, "OpenSans-Regular", "Resolved via fuzzy family name: OpenSans-Regular"},
      {fonts, {"Abel"}, std::nullopt, "Abel", "Resolved via base Google Font: Abel"},
      {fonts, {"Nobody", "zilla"}, std::nullopt, "Zilla-Regular", "Resolved via fuzzy family name: Zilla-Regular"},
      // An unreadable cached file is passed over.
      {bare, {"Open Sans:400"}, std::nullopt, "ArialMT", ""},
      // No families: the text's script picks them; nothing of this folder stands in for CJK.
      {fonts, {}, "漢字", "ArialMT", ""},
      {fonts, {}, "Hello", "ArialMT", "Resolved via fuzzy family name: ArialMT"},
      // Families given: the text is not looked at.
      {fonts, {"abc"}, "漢字", "abc-Regular", "Resolved via fuzzy family name: abc-Regular"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", fmt::join(c.families, ","), c.text.value_or("-")));
    // Drops the events of the case before, whose warning or step would otherwise count for this
    // one.
    sink->clear();
    auto resolved = c.book->resolve_postscript_name(c.families, c.text);
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    // The last resort is a bare name, not a found face: the book over the empty folder answers
    // "ArialMT" too.
    EXPECT_EQ(*resolved, c.expected);
    if (c.step.empty()) {
      EXPECT_TRUE(sink->contains(log::Level::warn, "font resolution failed, falling back to ArialMT"));
    } else {
      EXPECT_TRUE(sink->contains(log::Level::debug, c.step)) << sink->all_text();
      // A request that was resolved must not warn as well.
      EXPECT_FALSE(sink->contains(log::Level::warn, "font resolution failed, falling back to ArialMT"));
    }
  }

  // Runs the Chinese case once more to look at its events in detail: the choice by script, the
  // candidate tried, and the warning when that fails.
  sink->clear();
  ASSERT_TRUE(fonts->resolve_postscript_name(Families{}, "漢字"));
  EXPECT_TRUE(sink->contains(log::Level::debug,
                             "Families empty, applying script-based default font families for text: 漢字"));
  EXPECT_TRUE(sink->contains(log::Level::debug, "Attempting to resolve font candidate: Microsoft YaHei"));
  const auto records = sink->records();
  const auto warning = std::find_if(records.begin(), records.end(),
                                    [](const log::Record& r) { return r.level == log::Level::warn; });
  ASSERT_NE(warning, records.end());
  ASSERT_EQ(warning->fields.size(), 1u);
  // The warning names the families that were really tried, here the one chosen by script, although
  // the caller passed none.
  EXPECT_EQ(warning->fields[0].key, "families");
  EXPECT_EQ(warning->fields[0].value, "[\"Microsoft YaHei\"]");
  EXPECT_EQ(warning->target, "velumi_app::renderer");
  log::set_filter("info");
}

TEST_F(FontBookTest, AHolderThatThrowsPoisonsTheLock) {
  auto fonts = book();
  try {
    // The guard lives inside the try block, so the exception destroys it while the stack unwinds;
    // that is what marks the lock as poisoned.
    auto locked = fonts->lock_database().value();
    throw std::runtime_error("a renderer fault while the database is held");
  } catch (const std::runtime_error&) {
  }
  // Later calls report the poisoned lock as an error rather than throwing or going on. Even a
  // request without families or text, which would otherwise give "ArialMT", fails.
  for (auto failed : {fonts->list_fonts().error(), fonts->resolve_postscript_name({}, std::nullopt).error()})
    EXPECT_EQ(failed.to_string(), "failed to lock fontbook");
}

// The default families of every script group, on the fonts the setup script
// installs: each list finds a face, and that face has every character of a
// sample of the script (no missing glyph once shaped).
TEST(InstalledFonts, DefaultFamiliesDrawTheirScripts) {
  renderer::FontDatabase database = renderer::load_system_fonts();
  if (database.size() == 0) VELUMI_SKIP_MISSING_ENVIRONMENT() << "no fonts installed";
  const std::vector<FaceRecord> faces = database.faces();
  const std::pair<const char*, const char*> samples[] = {
      {"Latin", "Hello, World! Straße"},
      {"Chinese", "漢字的文本，测试。"},
      {"Japanese", "ひらがなとカタカナ「日本語」"},
      {"Korean", "한국어 텍스트"},
      {"Arabic", "مرحبا بالعالم"},
      {"Hebrew", "שלום עולם"},
      {"Thai", "สวัสดีชาวโลก"},
  };
  for (const auto& [script, text] : samples) {
    SCOPED_TRACE(script);
    std::optional<std::string> name;
    // The candidates are tried in their order of preference, and the first one with a usable face
    // ends the search.
    for (const std::string& family : renderer::default_font_families(text)) {
      name = postscript_name_for_family(faces, family);
      if (name) break;
    }
    ASSERT_TRUE(name) << "no installed face for " << fmt::format("{}", fmt::join(renderer::default_font_families(text), ", "));
    auto font = renderer::load_face_by_postscript_name(database, *name);
    ASSERT_TRUE(font) << font.error().to_string();
    // Shaping gets this one font and no fallback, so a character it lacks cannot be filled in from
    // another face.
    const renderer::Font* list[] = {&*font};
    renderer::ShapingOptions options;
    options.font_size = 20;
    auto runs = renderer::shape_script_runs(text, list, options);
    ASSERT_TRUE(runs) << runs.error().to_string();
    // Glyph 0 is the font's "missing glyph" entry, so a single one means that the chosen face does
    // not cover the sample.
    for (const renderer::ShapedRun& run : *runs)
      for (const renderer::ShapedGlyph& glyph : run.glyphs)
        EXPECT_NE(glyph.glyph_id, 0u) << *name << " lacks the character at byte " << glyph.cluster;
  }
}

}  // namespace
}  // namespace velumi::app
