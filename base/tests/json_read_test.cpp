// The record reader over both sources: member kinds, failure texts, paths and
// positions, and the places where the body and value readers must agree or
// are meant to differ.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/read.h"
#include "base/json/value.h"

namespace velumi::json {
namespace {

// The record reader is driven through three small types: a plain record, a record with a member of
// each presence class, and a tagged union. Their Reader specialisations pull fields from a Source,
// which lets the same code serve read_body on text and read_value on a parsed value. body_failure
// and value_failure turn either outcome into one string, so the tests can be tables of input and
// expected text. Many tables put the same input through both routes, or repeat it in a later test,
// to pin where the two agree and where they differ.
enum class Mode { rtl, ltr, custom };
// Must list the names in the order of the Mode enumerators, since the index found here is cast
// straight to Mode.
constexpr std::string_view mode_names[] = {"rtl", "ltr", "custom"};

struct Item {
  std::uint32_t count = 0;
  std::optional<std::string> label;
  bool operator==(const Item&) const = default;
};

struct Sample {
  std::vector<Item> items;
  // These initialisers double as the defaults for absent members: a reader that is not called for
  // color or enabled leaves opaque white and true in place.
  std::array<std::uint8_t, 4> color{255, 255, 255, 255};
  std::optional<Mode> mode;
  bool enabled = true;
  bool operator==(const Sample&) const = default;
};

// A union whose variants carry a payload.
struct Shape {
  // Index into the names given to read_tagged, so 0 is box and 1 is ring.
  std::size_t tag = 0;
  Item item;
  bool operator==(const Shape&) const = default;
};

}  // namespace

template <>
struct Reader<Item> {
  static Item read(Source& src) {
    // An optional member may be left out of the object form but still needs its place in the
    // sequence form: {"count":4} reads, while [1] fails with length 1 where 2 elements are
    // expected.
    static constexpr MemberSpec members[] = {{"count", Presence::required}, {"label", Presence::optional}};
    Item out;
    // The callback receives an index into members, so the branches must follow the order of that
    // table, not the order of the text.
    read_record(src, {"Item", members}, [&](std::size_t m) {
      if (m == 0)
        out.count = read_u32(src);
      else
        out.label = read_optional(src, [&] { return read_string(src); });
    });
    return out;
  }
};

template <>
struct Reader<Sample> {
  static Sample read(Source& src) {
    // The defaulted classes also allow a sequence to stop early: [[]] gives only items and is a
    // whole Sample. They differ on null, which mode accepts as no value and enabled refuses as a
    // wrong type.
    static constexpr MemberSpec members[] = {{"items", Presence::required},
                                             {"color", Presence::defaulted},
                                             {"mode", Presence::optional_defaulted},
                                             {"enabled", Presence::defaulted}};
    Sample out;
    read_record(src, {"Sample", members}, [&](std::size_t m) {
      switch (m) {
        case 0:
          read_list(src, [&](std::size_t) { out.items.push_back(Reader<Item>::read(src)); });
          break;
        // The count must be exact: three elements fail as an invalid length, and a fifth is a
        // failure too.
        case 1: read_fixed(src, 4, [&](std::size_t i) { out.color[i] = read_u8(src); }); break;
        case 2:
          // null gives an empty optional; otherwise read_unit_variant accepts "ltr" or
          // {"ltr":null} and returns 1, which becomes Mode::ltr.
          out.mode = read_optional(src, [&] { return static_cast<Mode>(read_unit_variant(src, mode_names)); });
          break;
        case 3: out.enabled = read_bool(src); break;
      }
    });
    return out;
  }
};

template <>
struct Reader<Shape> {
  static Shape read(Source& src) {
    static constexpr std::string_view names[] = {"box", "ring"};
    Shape out;
    // Both variants carry an Item, so the callback ignores which one was met and the tag comes
    // from the return value. The quoted phrase is what the failure text says was expected when a
    // bare "box" arrives without a payload.
    out.tag = read_tagged(src, names, "newtype variant", [&](std::size_t) { out.item = Reader<Item>::read(src); });
    return out;
  }
};

namespace {

// Gives "(read)" on success, otherwise the kind of failure followed by its full text. The prefix
// matters because the tables also pin whether a fault counts as malformed JSON or as well-formed
// JSON of the wrong shape.
template <class T>
std::string body_failure(std::string_view text) {
  auto r = read_body<T>(text);
  if (r) return "(read)";
  return std::string(r.error().is_syntax() ? "syntax " : "data ") + r.error().to_string();
}

template <class T>
std::string value_failure(std::string_view text) {
  auto v = parse(text);
  if (!v) return "(unparsed) " + v.error().to_string();
  auto r = read_value<T>(*v);
  if (r) return "(read)";
  // A parsed value no longer knows where it stood in the text, so its failures must carry neither
  // path nor position. A text that does not parse returns earlier with its own prefix and cannot
  // pass for a reader failure.
  EXPECT_TRUE(r.error().path.empty());
  EXPECT_FALSE(r.error().has_position());
  return r.error().message;
}

TEST(JsonRead, ObjectAndSequenceFormsGiveTheSameRecord) {
  Sample expected;
  expected.items = {Item{3, "a"}, Item{4, std::nullopt}};
  expected.color = {1, 2, 3, 4};
  expected.mode = Mode::ltr;
  expected.enabled = false;
  const char* texts[] = {
      R"({"items":[{"count":3,"label":"a"},{"count":4}],"color":[1,2,3,4],"mode":"ltr","enabled":false})",
      R"({"enabled":false,"mode":{"ltr":null},"unknown":[[[{}]]],"color":[1,2,3,4],"items":[[3,"a"],[4,null]]})",
      R"([[{"count":3,"label":"a"},{"count":4,"label":null}],[1,2,3,4],"\u006ctr",false])",
      " \n\t\r[[[3,\"a\"],[4,null]],[1,2,3,4],\"ltr\",false] \r\n",
  };
  for (const char* text : texts) {
    auto body = read_body<Sample>(text);
    ASSERT_TRUE(body.has_value()) << text << ": " << body.error().to_string();
    EXPECT_EQ(*body, expected) << text;
    auto value = read_value<Sample>(parse(text).value());
    ASSERT_TRUE(value.has_value()) << text << ": " << value.error().to_string();
    EXPECT_EQ(*value, expected) << text;
  }
}

TEST(JsonRead, AbsentMembersTakeTheirClass) {
  // Absent members, a null mode and a sequence that stops before enabled must all equal a
  // default-constructed Sample.
  for (const char* text : {R"({"items":[]})", R"([[]])", R"({"items":[],"mode":null})", R"([[],[255,255,255,255],null])"}) {
    auto r = read_body<Sample>(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, Sample{}) << text;
  }
}

TEST(JsonRead, BodyFailuresCarryPathAndPosition) {
  struct Row {
    const char* text;
    const char* expected;
  };
  // Columns count from 1 and usually name the last byte read. In {"items":"a"} the string fills
  // columns 10 to 12, so its type failure is at 12; a missing field is reported at the closing
  // brace. A surplus element is found at its first byte, as the 2 at column 19 in [1,null,2].
  // Empty text gives column 0.
  const Row rows[] = {
      {R"({})", "data missing field `items` at line 1 column 2"},
      {R"({"items":"a"})", "data items: invalid type: string \"a\", expected a sequence at line 1 column 12"},
      {R"({"items":[5]})", "data items[0]: invalid type: integer `5`, expected struct Item at line 1 column 11"},
      {R"({"items":[{"count":-1}]})", "data items[0].count: invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {R"({"items":[{"count":4294967296}]})",
       "data items[0].count: invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"items":[{"count":1.0}]})", "data items[0].count: invalid type: floating point `1.0`, expected u32 at line 1 column 22"},
      {R"({"items":[{"count":1e0}]})", "data items[0].count: invalid type: floating point `1.0`, expected u32 at line 1 column 22"},
      {R"({"items":[{"count":-0}]})", "data items[0].count: invalid type: floating point `-0.0`, expected u32 at line 1 column 21"},
      {R"({"items":[{"count":"1"}]})", "data items[0].count: invalid type: string \"1\", expected u32 at line 1 column 22"},
      {R"({"items":[{"count":null}]})", "data items[0].count: invalid type: null, expected u32 at line 1 column 23"},
      {R"({"items":[],"items":[]})", "data duplicate field `items` at line 1 column 19"},
      {R"({"items":null,"items":[]})", "data items: invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"items":[{}]})", "data items[0]: missing field `count` at line 1 column 12"},
      {R"({"items":[[]]})", "data items[0]: invalid length 0, expected struct Item with 2 elements at line 1 column 12"},
      {R"({"items":[[1]]})", "data items[0]: invalid length 1, expected struct Item with 2 elements at line 1 column 13"},
      {R"({"items":[[1,null,2]]})", "syntax items[0]: trailing characters at line 1 column 19"},
      {R"({"items":[],"color":[1,2,3]})", "data color: invalid length 3, expected an array of length 4 at line 1 column 27"},
      {R"({"items":[],"color":[1,2,3,4,5]})", "syntax color: trailing characters at line 1 column 30"},
      {R"({"items":[],"color":"red"})", "data color: invalid type: string \"red\", expected an array of length 4 at line 1 column 25"},
      {R"({"items":[],"color":[1,2,256,4]})", "data color[2]: invalid value: integer `256`, expected u8 at line 1 column 28"},
      {R"({"items":[],"mode":"RTL"})",
       "data mode: unknown variant `RTL`, expected one of `rtl`, `ltr`, `custom` at line 1 column 24"},
      {R"({"items":[],"mode":{"rtl":1}})", "data mode: invalid type: integer `1`, expected unit at line 1 column 27"},
      {R"({"items":[],"mode":0})", "syntax mode: expected value at line 1 column 20"},
      {R"({"items":[],"mode":{}})", "syntax mode: expected value at line 1 column 21"},
      {R"({"items":[],"mode":{"rtl":null,"ltr":null}})", "syntax mode: expected value at line 1 column 31"},
      {R"({"items":[],"enabled":null})", "data enabled: invalid type: null, expected a boolean at line 1 column 26"},
      {R"({"items":[],"enabled":1})", "data enabled: invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {R"({"items":[]} {})", "syntax trailing characters at line 1 column 14"},
      {R"([[],[1,2,3,4],null,true,5])", "syntax trailing characters at line 1 column 25"},
      {R"("x")", "data invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"", "syntax EOF while parsing a value at line 1 column 0"},
      {"{\n  \"items\": [\n    {\"count\": true}\n  ]\n}",
       "data items[0].count: invalid type: boolean `true`, expected u32 at line 3 column 18"},
  };
  for (const auto& r : rows) EXPECT_EQ(body_failure<Sample>(r.text), r.expected) << r.text;
}

TEST(JsonRead, FailuresQuoteAtMost256BytesOfAString) {
  const std::string long_text(300, 'z');
  // The cut text ends in an ellipsis, while the column still counts the full string: an opening
  // quote at column 10, 300 letters and the closing quote end at 311.
  const std::string quoted = std::string(256, 'z') + "\u2026";
  struct Row {
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {R"({"items":")" + long_text + R"("})",
       "data items: invalid type: string \"" + quoted + "\", expected a sequence at line 1 column 311"},
      {R"({"items":[],"mode":")" + long_text + R"("})",
       "data mode: unknown variant `" + quoted + "`, expected one of `rtl`, `ltr`, `custom` at line 1 column 321"},
  };
  for (const auto& r : rows) EXPECT_EQ(body_failure<Sample>(r.text), r.expected);
}

TEST(JsonRead, ValueFailuresAreTextOnly) {
  struct Row {
    const char* text;
    const char* expected;
  };
  // The whole array is at hand here, so surplus elements give its full length, 3 for [1,null,2],
  // where the body reader stops with trailing characters. Likewise a mode of 0 is a type failure
  // here and a syntax failure there.
  const Row rows[] = {
      {R"({})", "missing field `items`"},
      {R"({"items":[[1,null,2]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"items":[],"color":[1,2,3,4,5]})", "invalid length 5, expected fewer elements in array"},
      {R"([[],[1,2,3,4],null,true,5])", "invalid length 5, expected fewer elements in array"},
      {R"({"items":[],"mode":0})", "invalid type: integer `0`, expected string or map"},
      {R"({"items":[],"mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"items":[],"mode":{"rtl":null,"ltr":null}})", "invalid value: map, expected map with a single key"},
      {R"({"items":[],"mode":{"rtl":null}})", "(read)"},
      // the last of a repeated name wins; no duplicate failure
      {R"({"items":5,"items":[]})", "(read)"},
      // members are met in ascending order of their names: `color` before `items`
      {R"({"items":"x","color":"y"})", "invalid type: string \"y\", expected an array of length 4"},
      {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& r : rows) EXPECT_EQ(value_failure<Sample>(r.text), r.expected) << r.text;
}

TEST(JsonRead, BodyReportsTheFirstFaultInTextOrder) {
  // The value reader blames color for this same text, because it visits members by name; the body
  // reader meets items first.
  EXPECT_EQ(body_failure<Sample>(R"({"items":"x","color":"y"})"),
            "data items: invalid type: string \"x\", expected a sequence at line 1 column 12");
}

// Skipping still parses: 1e400 is refused inside an undeclared member, and the path names that
// member but not the c within it.
TEST(JsonRead, UndeclaredMembersAreSkippedButCountTowardDepth) {
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  // The outer object takes one level, so 126 nested arrays reach depth 127 and pass, and 127 reach
  // 128 and fail. The first bracket is at column 21, which puts the 127th at column 147.
  EXPECT_EQ(body_failure<Sample>(R"({"items":[],"extra":)" + nested(126) + "}"), "(read)");
  EXPECT_EQ(body_failure<Sample>(R"({"items":[],"extra":)" + nested(127) + "}"),
            "syntax extra: recursion limit exceeded at line 1 column 147");
  // Names are matched by case: Items is an unknown member, not a duplicate of items.
  EXPECT_EQ(body_failure<Sample>(R"({"Items":[],"items":[]})"), "(read)");
  // an escaped name of a skipped member still names the failure inside it
  EXPECT_EQ(body_failure<Sample>(R"({"items":[],"e\u0078tra\n":{"\u0061\n":"\u0062\n","c":1e400}})"),
            "syntax extra\n: number out of range at line 1 column 59");
}

TEST(JsonRead, TaggedUnions) {
  struct Row {
    const char* text;
    const char* body;
    const char* value;
  };
  // With two keys the body reader has already read the box payload when it meets the comma at
  // column 19 instead of a closing brace. The value reader rejects the same map for not having a
  // single key.
  const Row rows[] = {
      {R"({"ring":{"count":2}})", "(read)", "(read)"},
      {R"({"ring":[2,null]})", "(read)", "(read)"},
      {R"("box")", "data invalid type: unit variant, expected newtype variant at line 1 column 5",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"cube":{}})", "data unknown variant `cube`, expected `box` or `ring` at line 1 column 7",
       "unknown variant `cube`, expected `box` or `ring`"},
      {R"({"box":{}})", "data box: missing field `count` at line 1 column 9", "missing field `count`"},
      {R"({"box":{"count":1},"ring":{"count":1}})", "syntax expected value at line 1 column 19",
       "invalid value: map, expected map with a single key"},
      {R"(7)", "syntax expected value at line 1 column 1", "invalid type: integer `7`, expected string or map"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(body_failure<Shape>(r.text), r.body) << r.text;
    EXPECT_EQ(value_failure<Shape>(r.text), r.value) << r.text;
  }
  // The table only shows that ring reads; this checks that it is told apart from box.
  EXPECT_EQ(read_body<Shape>(R"({"ring":{"count":2}})")->tag, 1u);
}

TEST(JsonRead, UnknownVariantListings) {
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"a", "b"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  // The wording depends on the number of names: none, one, two joined by "or", and from three on a
  // list after "one of".
  EXPECT_EQ(unknown_variant_text("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant_text("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_text("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant_text("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  // A count of one takes the singular; the Item rows above cover the plural with 2 elements.
  EXPECT_EQ(sequence_text("CreateProjectRequest", 1), "struct CreateProjectRequest with 1 element");
}

}  // namespace
}  // namespace velumi::json
