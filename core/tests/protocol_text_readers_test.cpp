// The text records read from JSON: style, outline, effect, font prediction,
// transform, text data and its patch, through both sources, with the
// failures the wire fixes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/json/read.h"
#include "base/json/value.h"
#include "core/protocol/text_readers.h"
#include "core/tests/protocol_read_support.h"

namespace velumi::core {
namespace {

using protocol_testing::body_failure;
using protocol_testing::read_both;
using protocol_testing::value_failure;

// The absent, null, object and sequence forms of a style come first, then a table of refused
// texts. Only fontFamilies and color must be present, and an empty family list satisfies the
// first.
TEST(ProtocolTextStyle, Forms) {
  auto s = read_both<TextStyle>(R"({"fontFamilies": [], "color": [0, 0, 0, 255]})");
  // Positions here follow the wire's sequence order: families, size, color, effect, stroke,
  // alignment. The four members left out must come back unset, not filled with a default.
  EXPECT_EQ(s, (TextStyle{{}, std::nullopt, {0, 0, 0, 255}, std::nullopt, std::nullopt, std::nullopt}));
  // An integer is accepted where a float is wanted, and null for an optional member reads the same
  // as leaving it out.
  EXPECT_EQ(read_both<TextStyle>(R"({"fontFamilies":["A"],"color":[1,2,3,4],"fontSize":24,"textAlign":null})").font_size, 24.0f);
  // the sequence form may leave off the alignment only
  auto seq = read_both<TextStyle>(R"([["A","B"],null,[1,2,3,4],"bold",{"enabled":false}])");
  EXPECT_EQ(seq.font_families, (std::vector<std::string>{"A", "B"}));
  // The flags are held as italic, then bold, so the word "bold" gives {false, true}.
  EXPECT_EQ(seq.effect, (TextShaderEffect{false, true}));
  // A stroke that is present but partial takes defaults for the rest: opaque white and no width.
  // An absent stroke stays unset instead.
  EXPECT_EQ(seq.stroke, (TextStrokeStyle{false, {255, 255, 255, 255}, std::nullopt}));
  // An alignment may also be written as a map with the variant name as its one key and null as its
  // content; it means the same as the plain string "center".
  EXPECT_EQ(read_both<TextStyle>(R"([[],null,[1,2,3,4],null,null,{"center":null}])").text_align, TextAlign::center);

  // One bad text with its failure from each source. The body string adds a data or syntax
  // category, the member path and the position; the value string has the message alone, since a
  // parsed value has no columns.
  struct Row {
    const char* text;
    const char* body;
    const char* value;
  };
  // Columns are 1-based and point at the last character read: in the row with 256, the digits fill
  // columns 33 to 35, so 35 is expected. An overlong array differs by source: the body stops at
  // the fifth element with a syntax error, while the value reader can count and reports length 5.
  // A null for stroke.enabled is refused, because having a default for an absent member does not
  // make it nullable.
  const Row rows[] = {
      {R"({})", "data missing field `fontFamilies` at line 1 column 2", "missing field `fontFamilies`"},
      {R"({"fontFamilies":[]})", "data missing field `color` at line 1 column 19", "missing field `color`"},
      {R"([[],null,[1,2,3,4],null])", "data invalid length 4, expected struct TextStyle with 6 elements at line 1 column 24",
       "invalid length 4, expected struct TextStyle with 6 elements"},
      {R"({"fontFamilies":[],"color":[0,0,0]})",
       "data color: invalid length 3, expected an array of length 4 at line 1 column 34",
       "invalid length 3, expected an array of length 4"},
      {R"({"fontFamilies":[],"color":[0,0,256,0]})",
       "data color[2]: invalid value: integer `256`, expected u8 at line 1 column 35", "invalid value: integer `256`, expected u8"},
      {R"({"fontFamilies":[],"color":[0,0,1.5,0]})",
       "data color[2]: invalid type: floating point `1.5`, expected u8 at line 1 column 35",
       "invalid type: floating point `1.5`, expected u8"},
      {R"({"fontFamilies":[],"color":"#fff"})",
       "data color: invalid type: string \"#fff\", expected an array of length 4 at line 1 column 33",
       "invalid type: string \"#fff\", expected an array of length 4"},
      {R"({"fontFamilies":[],"color":[0,0,0,0,0]})", "syntax color: trailing characters at line 1 column 37",
       "invalid length 5, expected fewer elements in array"},
      {R"({"fontFamilies":[1],"color":[0,0,0,0]})",
       "data fontFamilies[0]: invalid type: integer `1`, expected a string at line 1 column 18",
       "invalid type: integer `1`, expected a string"},
      {R"({"fontFamilies":[],"color":[0,0,0,0],"fontSize":"12"})",
       "data fontSize: invalid type: string \"12\", expected f32 at line 1 column 52", "invalid type: string \"12\", expected f32"},
      {R"({"fontFamilies":[],"color":[0,0,0,0],"stroke":{"enabled":null}})",
       "data stroke.enabled: invalid type: null, expected a boolean at line 1 column 61",
       "invalid type: null, expected a boolean"},
      {R"({"fontFamilies":[],"color":[0,0,0,0],"stroke":{"color":[1]}})",
       "data stroke.color: invalid length 1, expected an array of length 4 at line 1 column 58",
       "invalid length 1, expected an array of length 4"},
      {R"({"fontFamilies":[],"color":[0,0,0,0],"textAlign":"Left"})",
       "data textAlign: unknown variant `Left`, expected one of `left`, `center`, `right` at line 1 column 55",
       "unknown variant `Left`, expected one of `left`, `center`, `right`"},
      {R"({"fontFamilies":[],"color":[0,0,0,0],"textAlign":""})",
       "data textAlign: unknown variant ``, expected one of `left`, `center`, `right` at line 1 column 51",
       "unknown variant ``, expected one of `left`, `center`, `right`"},
      {R"("style")", "data invalid type: string \"style\", expected struct TextStyle at line 1 column 7",
       "invalid type: string \"style\", expected struct TextStyle"},
  };
  // The input is streamed after each check because the rows share one pair of assertions, and the
  // text is what identifies the failing row.
  for (const auto& r : rows) {
    EXPECT_EQ(body_failure<TextStyle>(r.text), r.body) << r.text;
    EXPECT_EQ(value_failure<TextStyle>(r.text), r.value) << r.text;
  }
}

// Each stroke member can be left out, so the empty object and the empty sequence must agree:
// enabled, opaque white, no width.
TEST(ProtocolTextStyle, StrokeDefaults) {
  const TextStrokeStyle white{true, {255, 255, 255, 255}, std::nullopt};
  EXPECT_EQ(read_both<TextStrokeStyle>("{}"), white);
  EXPECT_EQ(read_both<TextStrokeStyle>("[]"), white);
  EXPECT_EQ(read_both<TextStrokeStyle>(R"({"enabled":false})"), (TextStrokeStyle{false, {255, 255, 255, 255}, std::nullopt}));
  // In sequence form the order is enabled, color, width; the integer 2 becomes 2.0f.
  EXPECT_EQ(read_both<TextStrokeStyle>(R"([true,[0,0,0,255],2])"), (TextStrokeStyle{true, {0, 0, 0, 255}, 2.0f}));
  // The reader checks the type and not the range, so a negative width passes through unchanged.
  EXPECT_EQ(read_both<TextStrokeStyle>(R"({"widthPx":-1})").width_px, -1.0f);
  // Three elements fill the record, so the fourth, at column 21, is refused. The failure is at the
  // root, which is why no path appears before the message.
  EXPECT_EQ(body_failure<TextStrokeStyle>("[true,[0,0,0,255],2,4]"), "syntax trailing characters at line 1 column 21");
  EXPECT_EQ(value_failure<TextStrokeStyle>("7"), "invalid type: integer `7`, expected struct TextStrokeStyle");
}

// An effect can be a string of words, an object of flags or a pair of flags. Each form must reach
// the same two booleans, and the forms differ in how they fail.
TEST(ProtocolTextStyle, ShaderEffectForms) {
  // One failure text serves both sources here, because the message is compared without its
  // category and position.
  struct Row {
    const char* effect;
    std::optional<TextShaderEffect> flags;  // none: the failure below
    const char* failure;
  };
  // A refused object, array or scalar gets this general text whatever the cause, be it an unknown
  // key, a numeric flag or a wrong length. Only a string with an unknown word gets a message of
  // its own.
  const char* untagged = "data did not match any variant of untagged enum Repr";
  // Words match in any letter case and are split at spaces, no-break spaces, plus signs, commas
  // and bars; empty pieces are skipped. "none" adds no flag and clears none, so "bold none" is
  // still bold. The array form needs exactly two elements, though either may be null. The no-break
  // space literal is split in two because a \x escape takes in following hex digits, and the b of
  // "bold" is one.
  const Row rows[] = {
      {R"("Bold + Italic")", TextShaderEffect{true, true}, ""},
      {R"("bold,,|italic")", TextShaderEffect{true, true}, ""},
      {"\"italic\xC2\xA0" "bold\"", TextShaderEffect{true, true}, ""},
      {R"("")", TextShaderEffect{}, ""},
      {R"("  NONE ")", TextShaderEffect{}, ""},
      {R"("normal")", TextShaderEffect{}, ""},
      {R"(", + |")", TextShaderEffect{}, ""},
      {R"("bold none")", TextShaderEffect{false, true}, ""},
      {R"("bold underline")", std::nullopt, "Unknown shader effect: underline. Valid: italic, bold"},
      {R"("Underline")", std::nullopt, "Unknown shader effect: underline. Valid: italic, bold"},
      {R"({"italic":true})", TextShaderEffect{true, false}, ""},
      {R"({})", TextShaderEffect{}, ""},
      {R"({"italic":null,"bold":false})", TextShaderEffect{}, ""},
      {R"({"italic":true,"underline":true})", std::nullopt, untagged},
      {R"({"italic":1})", std::nullopt, untagged},
      {R"([true,false])", TextShaderEffect{true, false}, ""},
      {R"([null,true])", TextShaderEffect{false, true}, ""},
      {R"([true])", std::nullopt, untagged},
      {R"([true,false,true])", std::nullopt, untagged},
      {R"(true)", std::nullopt, untagged},
      {R"(1)", std::nullopt, untagged},
  };
  for (const auto& r : rows) {
    // The required members are filled with valid values, so the effect is the only part of the
    // text that can fail.
    const std::string text = std::string(R"({"fontFamilies":[],"color":[0,0,0,0],"effect":)") + r.effect + "}";
    if (r.flags) {
      EXPECT_EQ(read_both<TextStyle>(text).effect, r.flags) << text;
    } else {
      // The body is read directly, rather than through body_failure, so that message and path can
      // be checked apart and the rows need no column.
      auto body = json::read_body<TextStyle>(text);
      // The assertion must stop the test here, since the next lines take error() from a result
      // that has to hold one.
      ASSERT_FALSE(body.has_value()) << text;
      EXPECT_EQ(body.error().message, r.failure) << text;
      // The path ends at the member itself, even when the fault is a flag inside the object.
      EXPECT_EQ(json::path_text(body.error().path), "effect");
      EXPECT_EQ(value_failure<TextStyle>(text), r.failure) << text;
    }
  }
  // Null leaves the effect unset, unlike the empty string in the table, which sets an effect with
  // both flags off.
  EXPECT_FALSE(read_both<TextStyle>(R"({"fontFamilies":[],"color":[0,0,0,0],"effect":null})").effect.has_value());
  // a repeated flag in the body is refused; the parsed value kept only the last
  const char* twice = R"({"fontFamilies":[],"color":[0,0,0,0],"effect":{"bold":true,"bold":true}})";
  // Both copies say true, so it is the repeated name that is refused, not a conflict. The untagged
  // message takes the place of the duplicate field message that other records give.
  EXPECT_EQ(json::read_body<TextStyle>(twice).error().message, untagged);
}

// The whole record is read through both sources, then a table pins the body failures with their
// paths and columns.
TEST(ProtocolFontPrediction, FormsAndFailures) {
  // Object and sequence elements are mixed within one array, as the form is chosen per element. A
  // zero size and a negative angle are included as legal values.
  const char* full =
      R"({"topFonts":[{"index":3,"score":0.5},[4,0.25]],"namedFonts":[{"index":3,"name":"A","probability":0.5,"serif":true},)"
      R"([4,"B",null,0.25,false]],"direction":"vertical","textColor":[1,2,3],"strokeColor":[255,255,255],)"
      R"("fontSizePx":0,"strokeWidthPx":1.5,"lineHeight":1.2,"angleDeg":-90})";
  auto p = read_both<FontPrediction>(full);
  EXPECT_EQ(p.top_fonts, (std::vector<TopFont>{{3, 0.5f}, {4, 0.25f}}));
  ASSERT_EQ(p.named_fonts.size(), 2u);
  // The null in third place of the sequence stands for the language; it cannot be dropped there,
  // because probability and serif follow by position.
  EXPECT_FALSE(p.named_fonts[1].language.has_value());
  EXPECT_EQ(p.direction, TextDirection::vertical);
  EXPECT_EQ(p.angle_deg, -90.0f);

  // There is no value column, as these rows are checked against the body only.
  struct Row {
    const char* text;
    const char* body;
  };
  // When several members are missing, the first in record order is named: lineHeight is reported
  // although angleDeg is absent too. An index of -1 is an invalid value, while 2.0 is an invalid
  // type even though it is whole. A path follows the form used, so a bad language in an object
  // ends in .language and a bad serif in a sequence ends in [4].
  const Row rows[] = {
      {R"({})", "data missing field `topFonts` at line 1 column 2"},
      {R"({"topFonts":[],"namedFonts":[],"direction":"horizontal","textColor":[0,0,0],"strokeColor":[0,0,0],)"
       R"("fontSizePx":1,"strokeWidthPx":1})",
       "data missing field `lineHeight` at line 1 column 131"},
      {R"({"topFonts":[],"namedFonts":[],"direction":"horizontal","textColor":[0,0,0],"strokeColor":[0,0,0],)"
       R"("fontSizePx":1,"strokeWidthPx":1,"lineHeight":null})",
       "data lineHeight: invalid type: null, expected f32 at line 1 column 148"},
      {R"({"topFonts":[{"index":-1,"score":0}]})", "data topFonts[0].index: invalid value: integer `-1`, expected usize at line 1 column 24"},
      {R"({"topFonts":[{"index":2.0,"score":0}]})",
       "data topFonts[0].index: invalid type: floating point `2.0`, expected usize at line 1 column 25"},
      {R"({"topFonts":[[3]]})", "data topFonts[0]: invalid length 1, expected struct TopFont with 2 elements at line 1 column 16"},
      {R"({"topFonts":["x"]})", "data topFonts[0]: invalid type: string \"x\", expected struct TopFont at line 1 column 16"},
      {R"({"topFonts":[],"namedFonts":[{},{},{"index":1,"name":"n","probability":1,"serif":null}]})",
       "data namedFonts[0]: missing field `index` at line 1 column 31"},
      {R"({"topFonts":[],"namedFonts":[{"index":1,"name":"n","language":5,"probability":1,"serif":true}]})",
       "data namedFonts[0].language: invalid type: integer `5`, expected a string at line 1 column 63"},
      {R"({"topFonts":[],"namedFonts":[[1,"a",null,1,true],[1,"a",null,1,true],[1,"a",null,1,null]]})",
       "data namedFonts[2][4]: invalid type: null, expected a boolean at line 1 column 87"},
      {R"({"topFonts":[],"namedFonts":[],"direction":"horizontal","textColor":[0,0,0,0]})",
       "syntax textColor: trailing characters at line 1 column 76"},
      {R"({"topFonts":[],"namedFonts":[],"direction":"horizontal","textColor":[0,0]})",
       "data textColor: invalid length 2, expected an array of length 3 at line 1 column 73"},
      {R"({"topFonts":[],"namedFonts":[],"direction":"diagonal"})",
       "data direction: unknown variant `diagonal`, expected `horizontal` or `vertical` at line 1 column 53"},
      {R"([[],[],"horizontal",[0,0,0],[0,0,0],1,1,1])",
       "data invalid length 8, expected struct FontPrediction with 9 elements at line 1 column 42"},
      {R"(true)", "data invalid type: boolean `true`, expected struct FontPrediction at line 1 column 4"},
  };
  for (const auto& r : rows) EXPECT_EQ(body_failure<FontPrediction>(r.text), r.body) << r.text;
  // the value reader reports the member whose name sorts first
  EXPECT_EQ(value_failure<FontPrediction>(R"({"topFonts":5,"angleDeg":"x"})"), "invalid type: string \"x\", expected f32");
}

// Four numbers are required and the rotation falls back to 0, in the object and the sequence
// alike.
TEST(ProtocolTransform, Forms) {
  EXPECT_EQ(read_both<Transform>(R"({"x": 1, "y": 2, "width": 3, "height": 4})"), (Transform{1, 2, 3, 4, 0}));
  EXPECT_EQ(read_both<Transform>("[1,2,3,4]"), (Transform{1, 2, 3, 4, 0}));
  EXPECT_EQ(read_both<Transform>("[1,2,3,4,5]"), (Transform{1, 2, 3, 4, 5}));
  // 1e39 is beyond the largest float, about 3.4e38, and reads as infinity instead of failing; code
  // that uses a transform can therefore meet a value that is not finite.
  EXPECT_TRUE(std::isinf(read_both<Transform>(R"({"x":1e39,"y":0,"width":0,"height":0})").x));
  // The rotation may be absent but not null.
  EXPECT_EQ(value_failure<Transform>(R"({"x":1,"y":2,"width":3,"height":4,"rotationDeg":null})"),
            "invalid type: null, expected f32");
  // The message speaks of all 5 elements, although 4 are enough to succeed.
  EXPECT_EQ(value_failure<Transform>("[1,2,3]"), "invalid length 3, expected struct Transform with 5 elements");
  // Both y and height are missing, and the earlier one is named.
  EXPECT_EQ(value_failure<Transform>(R"({"x":1,"width":3})"), "missing field `y`");
  // Names match by exact case: "X" is passed over as an unknown member, which leaves x missing.
  EXPECT_EQ(value_failure<Transform>(R"({"X":1,"y":1,"width":3,"height":1})"), "missing field `x`");
  EXPECT_EQ(value_failure<Transform>(R"({"x":"10","y":1,"width":3,"height":1})"), "invalid type: string \"10\", expected f32");
  // The repeat is caught at the closing quote of the second name, column 10, before the missing y
  // can be noticed.
  EXPECT_EQ(body_failure<Transform>(R"({"x":1,"x":2})"), "data duplicate field `x` at line 1 column 10");
}

// No member of a text record is required, so empty input gives the default record and each member
// can be tested alone.
TEST(ProtocolTextData, EmptyFormsAndDefaults) {
  EXPECT_EQ(read_both<TextData>("{}"), TextData{});
  EXPECT_EQ(read_both<TextData>("[]"), TextData{});
  TextData locked;
  locked.lock_layout_box = true;
  EXPECT_EQ(read_both<TextData>(R"({"lockLayoutBox":true})"), locked);
  EXPECT_EQ(read_both<TextData>(R"({"confidence":1})").confidence, 1.0f);
  // A sequence may stop after any leading part here; the members not reached keep their defaults.
  EXPECT_EQ(read_both<TextData>("[0.5]").confidence, 0.5f);
  // An empty list is a set value and must stay distinct from an absent one.
  EXPECT_EQ(read_both<TextData>(R"({"linePolygons":[]})").line_polygons, std::vector<LinePolygon>{});
  // "Text" and "fontSize" are unknown names and are skipped without failure, so the text stays
  // unset.
  EXPECT_FALSE(read_both<TextData>(R"({"linePolygons":null,"Text":"x","fontSize":1})").text.has_value());
  // Nested records are exercised inside the larger one: a direction in map form, a style with only
  // its required members and a transform in its short sequence form.
  auto full = read_both<TextData>(
      R"({"confidence":0.9,"sourceLang":"ja","sourceDirection":"vertical","renderedDirection":{"horizontal":null},)"
      R"("linePolygons":[[[0,0],[1,0],[1,1],[0,1]]],"rotationDeg":-3,"detectedFontSizePx":20,"detector":"d","text":"t",)"
      R"("translation":"","style":{"fontFamilies":[],"color":[0,0,0,255]},"sprite":")" +
      std::string(64, 'a') + R"(","spriteTransform":[1,2,3,4],"lockLayoutBox":false})");
  EXPECT_EQ(full.source_direction, TextDirection::vertical);
  EXPECT_EQ(full.rendered_direction, TextDirection::horizontal);
  // A polygon is four points of two floats, and index 2 picks the third corner, [1,1].
  EXPECT_EQ(full.line_polygons->at(0)[2], (std::array<float, 2>{1, 1}));
  // The empty translation must survive as a set string; an unset optional would not compare equal
  // to it.
  EXPECT_EQ(full.translation, "");
  EXPECT_EQ(full.sprite, BlobRef(std::string(64, 'a')));
  EXPECT_EQ(full.sprite_transform, (Transform{1, 2, 3, 4, 0}));
}

// Failures are checked at depth as well as at the top, so that each nested reader adds its own
// step to the path.
TEST(ProtocolTextData, Failures) {
  // These fields own their strings, because some rows are joined at run time with the hex digits
  // and a plain pointer would dangle.
  struct Row {
    std::string text;
    std::string body;
    std::string value;
  };
  const std::string hex63(63, 'a');
  // "(read)" in the value column marks a text that the value source accepts. The path
  // linePolygons[2][0][1] means third polygon, first point, second coordinate. The long sequence
  // has 16 elements for 15 members, with null for the optional ones and real values for the
  // confidence and the lock, which refuse null.
  const Row rows[] = {
      {R"({"confidence":null})", "data confidence: invalid type: null, expected f32 at line 1 column 18",
       "invalid type: null, expected f32"},
      {R"({"confidence":"0.5"})", "data confidence: invalid type: string \"0.5\", expected f32 at line 1 column 19",
       "invalid type: string \"0.5\", expected f32"},
      {R"({"lockLayoutBox":null})", "data lockLayoutBox: invalid type: null, expected a boolean at line 1 column 21",
       "invalid type: null, expected a boolean"},
      {R"({"linePolygons":[[[0,0],[1,0],[1,1]]]})",
       "data linePolygons[0]: invalid length 3, expected an array of length 4 at line 1 column 36",
       "invalid length 3, expected an array of length 4"},
      {R"({"linePolygons":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})",
       "syntax linePolygons[0]: trailing characters at line 1 column 43", "invalid length 5, expected fewer elements in array"},
      {R"({"linePolygons":[[{"x":0,"y":0},[1,0],[1,1],[0,1]]]})",
       "data linePolygons[0][0]: invalid type: map, expected an array of length 2 at line 1 column 19",
       "invalid type: map, expected an array of length 2"},
      {R"({"linePolygons":[[[0,0],[0,0],[0,0],[0,0]],[[0,0],[0,0],[0,0],[0,0]],[[0,"y"],[0,0],[0,0],[0,0]]]})",
       "data linePolygons[2][0][1]: invalid type: string \"y\", expected f32 at line 1 column 76",
       "invalid type: string \"y\", expected f32"},
      {R"({"linePolygons":{}})", "data linePolygons: invalid type: map, expected a sequence at line 1 column 17",
       "invalid type: map, expected a sequence"},
      {R"({"text":"a","text":"b"})", "data duplicate field `text` at line 1 column 18", "(read)"},
      {R"({"sprite":")" + hex63 + R"("})",
       "data sprite: invalid value: string \"" + hex63 + "\", expected 64 lower-case hexadecimal digits at line 1 column 75",
       "invalid value: string \"" + hex63 + "\", expected 64 lower-case hexadecimal digits"},
      {R"({"sourceDirection":"Vertical"})",
       "data sourceDirection: unknown variant `Vertical`, expected `horizontal` or `vertical` at line 1 column 29",
       "unknown variant `Vertical`, expected `horizontal` or `vertical`"},
      {R"({"style":{"fontFamilies":[]}})", "data style: missing field `color` at line 1 column 28", "missing field `color`"},
      {"[0,null,null,null,null,null,null,null,null,null,null,null,null,null,false,1]",
       "syntax trailing characters at line 1 column 75", "invalid length 16, expected fewer elements in array"},
      {"5", "data invalid type: integer `5`, expected struct TextData at line 1 column 1",
       "invalid type: integer `5`, expected struct TextData"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(body_failure<TextData>(r.text), r.body) << r.text;
    EXPECT_EQ(value_failure<TextData>(r.text), r.value) << r.text;
  }
  // The parsed value keeps the later of two equal names, so this source gives "b" where the body
  // read fails.
  EXPECT_EQ(json::read_value<TextData>(json::parse(R"({"text":"a","text":"b"})").value())->text, "b");
}

// A blob reference is exactly 64 lower-case hexadecimal digits, and the reader itself enforces
// this.
TEST(ProtocolTextData, BlobRefForm) {
  const std::string good = std::string(32, '0') + "0123456789abcdef0123456789abcdef";
  // The first three fail on letter case or on length by one. The others are 64 characters once
  // decoded, for example 30 + 3 + 31, so only the character check can refuse them; the four
  // backslashes are two in the JSON text and one in the string.
  const std::string refused[] = {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(30, 'a') + "/.." + std::string(31, 'a'),
                                 std::string(31, 'a') + "\\\\" + std::string(32, 'a'), std::string(62, 'a') + ".."};
  EXPECT_EQ(read_both<TextData>(R"({"sprite":")" + good + "\"}").sprite, BlobRef(good));
  for (const auto& text : refused) {
    auto r = json::read_body<TextData>(R"({"sprite":")" + text + "\"}");
    ASSERT_FALSE(r.has_value()) << text;
    // The path shows that the sprite was refused, and not the JSON around it.
    EXPECT_EQ(json::path_text(r.error().path), "sprite");
  }
}

// In a patch, null means the same as absent: leave the member alone. Even lockLayoutBox accepts
// null here, though the full record refuses it.
TEST(ProtocolTextDataPatch, NullLeavesAndValuesSet) {
  EXPECT_EQ(read_both<TextDataPatch>("{}"), TextDataPatch{});
  EXPECT_EQ(read_both<TextDataPatch>("[]"), TextDataPatch{});
  EXPECT_EQ(read_both<TextDataPatch>(R"({"translation":null,"sprite":null,"spriteTransform":null,"lockLayoutBox":null})"),
            TextDataPatch{});
  auto set = read_both<TextDataPatch>(R"({"translation":"","confidence":1,"style":[[],null,[0,0,0,0],null,null]})");
  EXPECT_TRUE(set.translation.has_value());
  // An empty string is a value to set, so a patch can blank a translation, which null cannot do.
  EXPECT_EQ(set.translation.value(), "");
  EXPECT_EQ(set.confidence, 1.0f);
  EXPECT_TRUE(set.style.has_value());
  // The null holds the first place so that "ja" falls on the second member, the source language.
  auto seq = read_both<TextDataPatch>(R"([null,"ja"])");
  EXPECT_FALSE(seq.confidence.has_value());
  EXPECT_EQ(seq.source_lang.value(), "ja");
  // A repeat is refused even when the first copy is null and so sets nothing.
  EXPECT_EQ(body_failure<TextDataPatch>(R"({"translation":null,"translation":"x"})"),
            "data duplicate field `translation` at line 1 column 33");
  EXPECT_EQ(body_failure<TextDataPatch>(R"({"lockLayoutBox":1})"),
            "data lockLayoutBox: invalid type: integer `1`, expected a boolean at line 1 column 18");
  // A nested record is read whole and not as a patch of its own, so its required members must all
  // be there.
  EXPECT_EQ(body_failure<TextDataPatch>(R"({"fontPrediction":{}})"), "data fontPrediction: missing field `topFonts` at line 1 column 20");
  EXPECT_EQ(value_failure<TextDataPatch>("true"), "invalid type: boolean `true`, expected struct TextDataPatch");
}

}  // namespace
}  // namespace velumi::core
