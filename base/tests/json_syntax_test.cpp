// The tokenizer's grammar through json::parse: the syntax failure texts and
// where they point (line from 1, column = bytes up to the offending byte).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "base/json/value.h"
#include "base/json/writer.h"

namespace velumi::json {
namespace {

// The column restarts after each newline. When the input simply ends, it is the number of bytes
// read on that line, so an empty text fails at column 0 and "[1,2" at column 4.
struct SyntaxCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

TEST(JsonSyntax, FailureTextsAndPositions) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},
      {"[1,2", "EOF while parsing a list", 1, 4},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"x", "expected value", 1, 1},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"tru", "EOF while parsing a value", 1, 3},
      {"fals3", "expected ident", 1, 5},
      {"\"a\\qb\"", "invalid escape", 1, 4},
      {"\"\\u12G4\"", "invalid escape", 1, 6},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\uD800x\"", "unexpected end of hex escape", 1, 8},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\xFF\"", "invalid unicode code point", 1, 2},
      {"\"\xC0\xAF\"", "invalid unicode code point", 1, 2},
      {"\"\xED\xA0\x80\"", "invalid unicode code point", 1, 2},
      {"01", "invalid number", 1, 2},
      {"-", "invalid number", 1, 1},
      {"-x", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+x", "invalid number", 1, 4},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"{} x", "trailing characters", 1, 4},
      {"{}\n\n  x", "trailing characters", 3, 3},
      {"[\n1,\n]", "trailing comma", 3, 1},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // The assertion must come before the error is read, since error() may be used only when the
    // result holds no value.
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_TRUE(v.error().is_syntax()) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
    EXPECT_EQ(v.error().line, c.line) << c.text;
    EXPECT_EQ(v.error().column, c.column) << c.text;
  }
}

TEST(JsonSyntax, DepthLimitIsUniform) {
  // Builds the given number of opening brackets followed by as many closing ones, so the argument
  // equals the depth reached.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // 127 open levels are the most that parse accepts. With 128, the failure comes at the 128th
  // opening bracket, hence column 128.
  EXPECT_TRUE(parse(nested(127)).has_value());
  auto too_deep = parse(nested(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(too_deep.error().column, 128u);
  // closing a level gives it back
  EXPECT_TRUE(parse("[" + nested(126) + "," + nested(126) + "]").has_value());
  std::string objects;
  // Each step opens one more object, so the value 1 would lie 128 levels deep. Objects therefore
  // meet the limit at the same depth as arrays.
  for (int k = 0; k < 128; ++k) objects += "{\"a\":";
  EXPECT_EQ(parse(objects + "1" + std::string(128, '}')).error().message, "recursion limit exceeded");
}

TEST(JsonSyntax, NumberForms) {
  struct Row {
    std::string text;
    Number expected;
  };
  // Integers without a sign stay u64 and negative ones i64 as long as they fit; one step past
  // either end, as with 18446744073709551616, the value turns into f64. "-0" is f64 because an
  // integer cannot hold the sign. A fraction or exponent always gives f64, even for 1e3. Too small
  // a value becomes a signed zero instead of an error, and zero digits with a huge exponent are
  // still zero.
  const Row rows[] = {
      {"0", Number::from_u64(0)},
      {"-0", Number::from_f64(-0.0)},
      {"18446744073709551615", Number::from_u64(18446744073709551615ull)},
      {"18446744073709551616", Number::from_f64(18446744073709551616.0)},
      {"-1", Number::from_i64(-1)},
      {"-9223372036854775808", Number::from_i64(INT64_MIN)},
      {"-9223372036854775809", Number::from_f64(-9223372036854775809.0)},
      {"1.0", Number::from_f64(1.0)},
      {"1e3", Number::from_f64(1000.0)},
      {"1E+2", Number::from_f64(100.0)},
      {"2.5e-3", Number::from_f64(0.0025)},
      {"1e-400", Number::from_f64(0.0)},
      {"-1e-400", Number::from_f64(-0.0)},
      {"1e-310", Number::from_f64(1e-310)},
      {"0.000e999999", Number::from_f64(0.0)},
  };
  for (const auto& r : rows) {
    auto v = parse(r.text);
    ASSERT_TRUE(v.has_value()) << r.text << ": " << v.error().to_string();
    EXPECT_EQ(v->as_number(), r.expected) << r.text;
    // Floating comparison treats -0.0 and 0.0 as equal, so the sign needs a check of its own. The
    // f field is read only when the expected form is f64.
    if (r.expected.form == Number::Form::f64) { EXPECT_EQ(std::signbit(v->as_number().f), std::signbit(r.expected.f)) << r.text; }
  }
}

TEST(JsonValue, StringsUnescapeAndObjectsKeepLastOfRepeatedNames) {
  auto v = parse(R"({"b":1,"a":"\u00e9\ud83d\ude00\n\/","b":2})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->as_object().size(), 2u);
  // The repeated name keeps its first position but takes the last value, so b stays ahead of a and
  // holds 2.
  EXPECT_EQ(v->as_object()[0].name, "b");
  EXPECT_EQ(*v->find("b"), Value(2));
  EXPECT_EQ(v->find("a")->as_string(), "\xC3\xA9\xF0\x9F\x98\x80\n/");
  // written back compactly, with the writer's escapes
  EXPECT_EQ(to_text(*v), "{\"b\":2,\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\\n/\"}");
}

TEST(JsonValue, ManyMembersWithRepeatsStayLinear) {
  std::string text = "{";
  // The modulus makes every name occur twice, in two passes of 2500, so each repeat lies far from
  // its first occurrence.
  for (int k = 0; k < 5000; ++k) text += "\"k" + std::to_string(k % 2500) + "\":" + std::to_string(k) + ",";
  // Overwrites the comma left by the last step, which would otherwise be a trailing comma.
  text.back() = '}';
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->as_object().size(), 2500u);
  // k7 is written at steps 7 and 2507, and the later value wins.
  EXPECT_EQ(*v->find("k7"), Value(2507));
}

}  // namespace
}  // namespace velumi::json
