/*
 * Checks the text format of the engine data from its smallest parts up to a whole document. Number
 * formatting, paragraph splitting and single values are compared in full. The document tests then
 * search the output of `write_engine_data` for entries and count repeated ones, since several
 * settings appear in more than one place. Tabs, line breaks and the escaped UTF-16 strings are
 * part of what is compared.
 */
#include "psd/engine_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velumi::psd {
namespace {

// Copies byte for byte, so the zero bytes of UTF-16 text stay in the string.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// With `after_key` set, the value follows a key, so a space or line break comes before it;
// otherwise it is indented by `depth` tabs. `key` can change how numbers are written.
std::string written(const EngineValue& value, std::size_t depth, bool after_key,
                    std::optional<std::string_view> key = std::nullopt) {
  std::vector<std::uint8_t> out;
  write_engine_value(out, value, depth, after_key, key);
  return as_text(out);
}

// Needles that end in a line break match a whole value: "/Justification 1\n" does not count a 10.
std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

// The fractional height shows whether the box reaches the output unrounded.
PsdTypeData type_data(std::string text) {
  PsdTypeData t;
  t.text = std::move(text);
  t.font_names = {"AdobeInvisFont", "ArialMT"};
  t.font_index = 1;
  t.font_size = 24;
  t.box_width = 120;
  t.box_height = 40.5;
  return t;
}

// Three rules meet here. Values are rounded to five decimals, so 128 / 255 gives 0.50196. Whole
// numbers get ".0" only under certain keys: "FontSize" has it, "HyphenatedWordSize" has not.
// Values outside the i32 range are clamped to its ends and written without a decimal point. The
// last row is fractional but rounds to zero, and still keeps its ".0".
TEST(EngineData, RealsKeepADecimalPointUnderNamedKeysOrWhenFractional) {
  struct Case {
    double value;
    std::optional<std::string_view> key;
    const char* text;
  } cases[] = {
      {24, "FontSize", "24.0"},
      {12.345678, "FontSize", "12.34568"},
      {12, std::nullopt, "12"},
      {6.0, "HyphenatedWordSize", "6"},
      {0.583, "SuperscriptSize", "0.583"},
      {1.33, "WordSpacing", "1.33"},
      {128.0 / 255.0, "Values", "0.50196"},
      {0.0, "Values", "0.0"},
      {1.0, "TransformPoint0", "1.0"},
      {-2.5, std::nullopt, "-2.5"},
      {1e12, std::nullopt, "2147483647"},
      {-1e12, "Kerning", "-2147483648"},
      {0.000001, std::nullopt, "0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_engine_real(c.value, c.key), c.text) << c.value;
}

// Lengths count UTF-16 units with the closing carriage return, so they add up to the length of the
// editor text. A trailing line break opens another, empty paragraph: "A\n" gives 2 and 1. Empty
// text still has one paragraph, of length 1.
TEST(EngineData, EditorTextEndsEveryParagraphWithACarriageReturn) {
  struct Case {
    const char* text;
    const char* editor;
    std::vector<std::int32_t> lengths;
  } cases[] = {
      {"AB", "AB\r", {3}},
      {"A\r\nB", "A\rB\r", {2, 2}},
      {"A\nB", "A\rB\r", {2, 2}},
      {"A\rB", "A\rB\r", {2, 2}},
      {"A\n", "A\r\r", {2, 1}},
      {"", "\r", {1}},
      {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80x\r", {4}},  // a surrogate pair counts 2
  };
  for (const Case& c : cases) {
    const std::string editor = engine_editor_text(c.text);
    EXPECT_EQ(editor, c.editor) << c.text;
    EXPECT_EQ(engine_paragraph_lengths(editor), c.lengths) << c.text;
  }
}

TEST(EngineData, ValuesAreWrittenByteForByte) {
  // Strings: FE FF, UTF-16BE, every "(", ")" or "\" byte escaped, even
  // inside a code unit (U+5C0F).
  EXPECT_EQ(written(EngineValue::make_string("(a)"), 3, true),
            std::string(" (\xFE\xFF\x00\x5C\x28\x00\x61\x00\x5C\x29)", 13));
  EXPECT_EQ(written(EngineValue::make_string("\xE5\xB0\x8F"), 0, false), std::string("(\xFE\xFF\x5C\x5C\x0F)", 7));
  EXPECT_EQ(written(EngineValue::make_string("\xF0\x9F\x98\x80"), 0, false),
            std::string("(\xFE\xFF\xD8\x3D\xDE\x00)", 8));
  EXPECT_EQ(written(EngineValue::make_string(""), 1, false), "\t(\xFE\xFF)");

  EXPECT_EQ(written(EngineValue::make_array(), 2, true), " [ ]");
  // The key of an array reaches its items: under "Axis" the 1 is written as 1.0.
  EXPECT_EQ(written(EngineValue::make_array({EngineValue::make_real(1), EngineValue::make_real(0.5)}), 2, true, "Axis"),
            " [ 1.0 0.5 ]");
  EXPECT_EQ(written(EngineValue::make_array({EngineValue::make_integer(3), EngineValue::make_bool(true)}), 2, false),
            "\t\t[ 3 true ]");
  // After a key the opening brackets start a new line without tabs, while the closing ones are
  // indented by the depth.
  EXPECT_EQ(written(EngineValue::make_dict(), 2, true), "\n<<\n\t\t>>");

  EngineValue dict = EngineValue::make_dict();
  dict.add("Size", EngineValue::make_real(6));
  dict.add("FontSize", EngineValue::make_real(6));
  EngineValue inner = EngineValue::make_dict();
  inner.add("On", EngineValue::make_bool(false));
  // A dictionary among the items spreads the array over several lines, one item a line; the arrays
  // of plain values above stay on one.
  dict.add("List", EngineValue::make_array({inner, EngineValue::make_integer(-4)}));
  EXPECT_EQ(written(dict, 1, true),
            "\n<<\n"
            "\t\t/Size 6\n"
            "\t\t/FontSize 6.0\n"
            "\t\t/List [\n"
            "\t\t\t<<\n"
            "\t\t\t\t/On false\n"
            "\t\t\t>>\n"
            "\t\t\t-4\n"
            "\t\t]\n"
            "\t>>");
}

// The text becomes "(a)", a carriage return, "b" and another carriage return: 4 + 2 = 6 units.
TEST(EngineData, DocumentCarriesTextRunsStyleAndFonts) {
  PsdTypeData t = type_data("(a)\nb");
  t.font_index = 3;
  t.font_names = {"AdobeInvisFont", "Foo-Bold", "Bar"};
  const std::string doc = as_text(write_engine_data(t));
  const std::string head = "<<\n\t/EngineDict\n<<\n\t\t/Editor\n<<\n\t\t\t/Text (\xFE\xFF";
  EXPECT_EQ(doc.substr(0, head.size()), head);
  // The length is given because a C string would end at the first zero byte. Each bracket takes
  // three bytes with its escape and each of the other four characters two: 6 + 8 = 14.
  EXPECT_EQ(doc.substr(head.size(), 14), std::string("\x00\x5C\x28\x00\x61\x00\x5C\x29\x00\x0D\x00\x62\x00\x0D", 14));
  EXPECT_EQ(doc.substr(doc.size() - 4), "\n>>\n");
  // Two paragraphs of 4 and 2, one style run of 6.
  EXPECT_NE(doc.find("\t\t\t/RunLengthArray [ 4 2 ]\n\t\t\t/IsJoinable 1\n"), std::string::npos);
  EXPECT_NE(doc.find("\t\t\t/RunLengthArray [ 6 ]\n\t\t\t/IsJoinable 2\n"), std::string::npos);
  EXPECT_NE(doc.find("/Font 3\n"), std::string::npos);
  EXPECT_NE(doc.find("/FontSize 24.0\n"), std::string::npos);
  EXPECT_NE(doc.find("/FontSize 12.0\n"), std::string::npos);  // the default style sheet
  EXPECT_NE(doc.find("/BoxBounds [ 0.0 0.0 120.0 40.5 ]"), std::string::npos);
  EXPECT_NE(doc.find("/Values [ 1.0 0.0 0.0 0.0 ]"), std::string::npos);
  EXPECT_NE(doc.find("/GridColor\n<<\n\t\t\t\t/Type 1\n\t\t\t\t/Values [ 1.0 0.0 0.0 1.0 ]\n\t\t\t>>"),
            std::string::npos);
  // The empty Properties of the default paragraph and the empty Children.
  EXPECT_NE(doc.find("/Properties\n<<\n\t\t\t\t\t>>\n"), std::string::npos);
  EXPECT_NE(doc.find("/Children [ ]"), std::string::npos);
  // Both resource dictionaries list the fonts in order.
  const std::string font_set =
      "/FontSet [\n\t\t\t<<\n\t\t\t\t/Name (\xFE\xFF\x00" "A";
  EXPECT_EQ(count_of(doc, font_set), 2u);
  EXPECT_EQ(count_of(doc, std::string("/Name (\xFE\xFF\x00\x46\x00\x6F\x00\x6F\x00\x2D", 15)), 2u);  // Foo-
  EXPECT_LT(doc.find(std::string("\x00\x46\x00\x6F\x00\x6F", 6)), doc.find(std::string("\x00\x42\x00\x61\x00\x72", 6)));
  EXPECT_EQ(count_of(doc, "/Script 0\n"), 6u);
  EXPECT_EQ(count_of(doc, "/ResourceDict\n<<\n"), 1u);
  EXPECT_EQ(count_of(doc, "/DocumentResources\n<<\n"), 1u);
  EXPECT_EQ(count_of(doc, "/SuperscriptSize 0.583\n"), 2u);
  EXPECT_EQ(count_of(doc, "/InternalName ("), 8u);
}

// The same settings are written three times with changed direction and alignment. The alignment
// numbers differ between the two sides: 0 stays 0, but center goes from 1 to 2 and right from 2 to
// 1.
TEST(EngineData, ColourDirectionAndAlignmentReachTheirEntries) {
  PsdTypeData t = type_data("x\ny\nz");
  t.color = {128, 0, 0, 255};
  t.vertical = true;
  t.alignment = 1;  // center
  t.bold = true;
  std::string doc = as_text(write_engine_data(t));
  // Alpha comes first in the output: (128, 0, 0, 255) turns into 1.0, then 128 / 255 = 0.50196,
  // then two zeros.
  EXPECT_NE(doc.find("/FillColor\n<<\n\t\t\t\t\t\t\t\t/Type 1\n\t\t\t\t\t\t\t\t/Values [ 1.0 0.50196 0.0 0.0 ]\n"),
            std::string::npos);
  EXPECT_EQ(count_of(doc, "/WritingDirection 2\n"), 2u);
  EXPECT_EQ(count_of(doc, "/Procession 1\n"), 1u);
  // Three paragraphs plus the ParagraphSheetSet of both resource dictionaries.
  EXPECT_EQ(count_of(doc, "/Justification 2\n"), 5u);
  // Bold turns up once in the whole document, so it does not spread to the style defaults that are
  // repeated elsewhere.
  EXPECT_EQ(count_of(doc, "/FauxBold true\n"), 1u);
  EXPECT_EQ(count_of(doc, "/FauxItalic false\n"), 3u);

  t.vertical = false;
  t.alignment = 2;  // right
  doc = as_text(write_engine_data(t));
  EXPECT_EQ(count_of(doc, "/WritingDirection 0\n"), 2u);
  EXPECT_EQ(count_of(doc, "/Procession 0\n"), 1u);
  EXPECT_EQ(count_of(doc, "/Justification 1\n"), 5u);
  t.alignment = 0;
  doc = as_text(write_engine_data(t));
  EXPECT_EQ(count_of(doc, "/Justification 0\n"), 5u);
}

}  // namespace
}  // namespace velumi::psd
