/*
 * Checks the reader of the Google Fonts catalogue, from a sample document on disk down to single
 * records. A catalogue holds font entries and each entry holds its variants, so errors from deep
 * inside carry a path such as "variants[0]". Unlike a record with defaults, these need every
 * member, in object and array form alike. parse_google_font_catalog adds a line of context of its
 * own on top of the parse error.
 */
#include "ml/common/config/google_font_catalog_reader.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "ml/tests/config_expect.h"

namespace velumi::ml {
namespace {

using core::GoogleFontCatalog;
using core::GoogleFontEntry;
using core::GoogleFontVariant;
using testing::expect_refused;
using testing::parse_ok;

std::string read_sample_catalog() {
  // Binary mode keeps the carriage returns, which the caller looks for. If the file cannot be
  // opened the result is an empty string, and the caller's first assertion then fails.
  std::ifstream in(std::string(VELUMI_TEST_DATA_DIR) + "/google_fonts_catalog.json", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GoogleFontCatalog, ParsesTheSampleCatalogue) {
  const std::string text = read_sample_catalog();
  ASSERT_NE(text.find("\r\n  \"fonts\""), std::string::npos);  // the carried document's layout
  auto catalog = parse_google_font_catalog(text);
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  // A fatal check, because front(), back() and fonts[1] below need these entries to exist.
  ASSERT_EQ(catalog->fonts.size(), 7u);
  std::size_t variants = 0;
  for (const auto& font : catalog->fonts) variants += font.variants.size();
  // The total over all families, so a variant dropped anywhere in the sample shows up even though
  // only a few are compared in full.
  EXPECT_EQ(variants, 49u);
  const auto& abeezee = catalog->fonts.front();
  EXPECT_EQ(abeezee, (GoogleFontEntry{"ABeeZee", "sans-serif", {"latin", "latin-ext"},
                                      {{"normal", 400, "ABeeZee-Regular.ttf"}, {"italic", 400, "ABeeZee-Italic.ttf"}}}));
  EXPECT_EQ(catalog->fonts[1].variants.back(), (GoogleFontVariant{"normal", 1000, "AfacadFlux[slnt,wght].ttf"}));
  // A family with no subsets is valid as long as the list itself is present.
  EXPECT_TRUE(catalog->fonts.back().subsets.empty());
}

TEST(GoogleFontCatalog, RecordForms) {
  EXPECT_EQ(parse_ok<GoogleFontEntry>(R"(["ABeeZee","sans-serif",["latin"],[]])"),
            (GoogleFontEntry{"ABeeZee", "sans-serif", {"latin"}, {}}));
  // The unknown "axes" member is skipped, whatever its shape.
  EXPECT_EQ(parse_ok<GoogleFontVariant>(R"({"style":"normal","weight":1,"filename":"a.ttf","axes":[{"x":1}]})").weight, 1);
  EXPECT_EQ(parse_ok<GoogleFontVariant>(R"(["italic",1000,"a.ttf"])").weight, 1000);
  // The outer array is the catalogue record and the inner one its only member, the font list. With
  // the outer array alone, "[]", that member is absent and the text is refused below.
  EXPECT_EQ(parse_ok<GoogleFontCatalog>(R"([[]])"), GoogleFontCatalog{});
  expect_refused<GoogleFontEntry>({
      {R"({"family":"A","category":"serif","variants":[]})", "missing field `subsets`"},
      {R"(["ABeeZee","sans-serif",["latin"]])", "invalid length 3, expected struct GoogleFontEntry with 4 elements"},
      {R"({"family":"A","category":"serif","subsets":[],"variants":[{"style":"normal","weight":400}]})",
       "variants[0]: missing field `filename`"},
      {R"(1)", "expected struct GoogleFontEntry"},
  });
  // Weights are read as u16, 0 to 65535, so -1 and 70000 are out of range. 400.0 is refused for
  // its type, although its value is whole.
  expect_refused<GoogleFontVariant>({
      {R"({"style":"normal","weight":400.0,"filename":"a.ttf"})", "weight: invalid type: floating point `400.0`"},
      {R"({"style":"normal","weight":-1,"filename":"a.ttf"})", "weight: invalid value: integer `-1`, expected u16"},
      {R"({"style":"normal","weight":70000,"filename":"a.ttf"})",
       "weight: invalid value: integer `70000`, expected u16"},
      {R"({"style":"normal","style":"normal","weight":400,"filename":"a.ttf"})", "duplicate field `style`"},
      {R"({"style":null,"weight":400,"filename":"a.ttf"})", "style: invalid type: null, expected a string"},
      {R"(["normal",400])", "invalid length 2, expected struct GoogleFontVariant with 3 elements"},
  });
  expect_refused<GoogleFontCatalog>({
      {"{}", "missing field `fonts`"},
      {"[]", "invalid length 0, expected struct GoogleFontCatalog with 1 element"},
  });
}

TEST(GoogleFontCatalog, FailureCarriesTheCatalogueContext) {
  auto catalog = parse_google_font_catalog(R"({"fonts":[{"family":"A"}]})");
  ASSERT_FALSE(catalog);
  // The front of the chain is the outermost context, a fixed text; the path to the faulty member
  // sits deeper and is looked for in the joined text.
  EXPECT_EQ(catalog.error().chain().front(), "failed to parse Google Fonts catalog");
  EXPECT_NE(catalog.error().to_string().find("fonts[0]: missing field `category`"), std::string::npos)
      << catalog.error().to_string();
}

}  // namespace
}  // namespace velumi::ml
