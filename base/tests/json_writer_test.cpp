// The writer's compact output and the float texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/json/float_text.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace velumi::json {
namespace {

TEST(JsonFloatText, F32WireForm) {
  struct Row {
    float value;
    const char* text;
  };
  // The rows bracket the change from plain to exponent form: 1e12 is written out in full and 1e13
  // is not; 0.000001 is plain and 1.5e-7 is not. Whole numbers keep ".0", positive exponents carry
  // a plus sign, and the digits are just enough to identify the float, as in 0.33333334.
  const Row rows[] = {
      {0.0f, "0.0"},           {-0.0f, "-0.0"},         {5.0f, "5.0"},
      {0.25f, "0.25"},         {12.5f, "12.5"},         {0.000001f, "0.000001"},
      {1e12f, "1000000000000.0"}, {1e13f, "1e+13"},     {1.5e20f, "1.5e+20"},
      {1.5e-7f, "1.5e-7"},     {1e-10f, "1e-10"},       {-2.5f, "-2.5"},
      {0.1f, "0.1"},           {1.0f / 3.0f, "0.33333334"}, {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e+38"}, {1e-45f, "1e-45"}, {123456.79f, "123456.79"},
  };
  for (const auto& r : rows) EXPECT_EQ(f32_text(r.value), r.text) << r.text;
}

TEST(JsonFloatText, F32TextReadsBackExactly) {
  std::mt19937 rng(7);
  // Drawing whole bit patterns rather than values reaches subnormals, both signs and the full
  // exponent range. The fixed seed makes a failure repeatable.
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int k = 0; k < 20000; ++k) {
    const std::uint32_t b = bits(rng);
    float f;
    std::memcpy(&f, &b, sizeof f);
    // Infinities and NaN have no JSON number text, so those patterns are skipped.
    if (!std::isfinite(f)) continue;
    const std::string text = f32_text(f);
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    // The parser yields a double, so the test narrows it to float before asking for exact
    // equality.
    EXPECT_EQ(static_cast<float>(v->as_number().as_double()), f) << text;
    EXPECT_EQ(v->as_number().form, Number::Form::f64) << text;  // always a float form
  }
}

// Unlike f32_text, this form uses no exponent at either end of the range, and whole values still
// get ".0".
TEST(JsonFloatText, FoundFloatIsPlainWithPoint) {
  EXPECT_EQ(found_float_text(1.0), "1.0");
  EXPECT_EQ(found_float_text(-0.0), "-0.0");
  EXPECT_EQ(found_float_text(2.5), "2.5");
  EXPECT_EQ(found_float_text(100.0), "100.0");
  EXPECT_EQ(found_float_text(1e-7), "0.0000001");
  EXPECT_EQ(found_float_text(1e21), "1000000000000000000000.0");
}

TEST(JsonWriter, CompactOutputWithEscapes) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("s").string("q\"b\\\b\f\n\r\t\x01/\xC3\xA9");
  // A NaN is written as null, which keeps the array valid JSON with all its positions.
  w.key("n").begin_array().u64(18446744073709551615ull).i64(-5).f32(1.5f).f32(std::nanf("")).f64(0.1).f64(1e300).end_array();
  w.key("o").begin_object().end_object();
  w.key("e").begin_array().end_array();
  w.key("b").boolean(true).key("z").null();
  w.end_object();
  EXPECT_EQ(out,
            "{\"s\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001/\xC3\xA9\",\"n\":[18446744073709551615,-5,1.5,null,0.1,1e+300],"
            "\"o\":{},\"e\":[],\"b\":true,\"z\":null}");
}

TEST(JsonWriter, ValueRoundTrip) {
  // The source is already in the writer's compact form, so the text itself can be compared, not
  // only the value.
  const std::string text = R"({"a":[1,-2,2.5,true,false,null,"x"],"b":{"c":{}}})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_text(*v), text);
  EXPECT_EQ(parse(to_text(*v)).value(), *v);
}

}  // namespace
}  // namespace velumi::json
