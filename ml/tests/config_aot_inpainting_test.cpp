/*
 * Checks how the inpainting model's JSON configuration is read: which texts give a record, and
 * which are refused with what message. A record may be written as an object with named members or
 * as an array in member order, and both forms must give equal records. Every refused row names
 * only a fragment that the error text must contain.
 */
#include "ml/aot_inpainting/config.h"

#include <gtest/gtest.h>

#include "ml/tests/config_expect.h"

namespace velumi::ml::aot_inpainting {
namespace {

using testing::expect_refused;
using testing::parse_ok;

TEST(AotInpaintingConfig, ReadsEveryMember) {
  const std::string text =
      R"({"model_type":"manga-image-translator-aot","input_channels":4,"output_channels":3,"base_channels":32,)"
      R"("num_blocks":10,"dilation_rates":[2,4,8,16],"pad_multiple":8,"default_max_side":1024,"note":{"a":[null]}})";
  auto c = parse_ok<AotInpaintingConfig>(text);
  EXPECT_EQ(c.model_type, "manga-image-translator-aot");
  EXPECT_EQ(c.input_channels, 4u);
  EXPECT_EQ(c.output_channels, 3u);
  EXPECT_EQ(c.base_channels, 32u);
  EXPECT_EQ(c.num_blocks, 10u);
  EXPECT_EQ(c.dilation_rates, (std::vector<std::uint64_t>{2, 4, 8, 16}));
  EXPECT_EQ(c.pad_multiple, 8u);
  EXPECT_EQ(c.default_max_side, 1024u);
  // The array form lists the eight values in member order. Equality with the object form also
  // shows that the unknown "note" member was skipped without leaving a mark on the record.
  EXPECT_EQ(parse_ok<AotInpaintingConfig>(R"(["manga-image-translator-aot",4,3,32,10,[2,4,8,16],8,1024])"), c);
  // Reading checks types and presence, not sense: zero sizes and an empty dilation list are
  // accepted here.
  auto zeros = parse_ok<AotInpaintingConfig>(R"(["x",0,0,0,0,[],0,0])");
  EXPECT_TRUE(zeros.dilation_rates.empty());
  EXPECT_EQ(zeros.default_max_side, 0u);
}

TEST(AotInpaintingConfig, RefusedFiles) {
  // A bad value is reported as soon as it is met, ahead of members that are absent: the rows with
  // a single member get a type or range error, not "missing field". When several are absent, the
  // first in member order is named, so the second row reports `num_blocks` although `pad_multiple`
  // is absent too. 4294967296 is 2^32, one more than a u32 can hold.
  expect_refused<AotInpaintingConfig>({
      {R"({"model_type":"m","input_channels":4,"output_channels":3,"base_channels":32,"num_blocks":10,)"
       R"("dilation_rates":[1],"pad_multiple":8})",
       "missing field `default_max_side`"},
      {R"({"model_type":"m","input_channels":4,"output_channels":3,"base_channels":32,"dilation_rates":[1],)"
       R"("default_max_side":1})",
       "missing field `num_blocks`"},
      {R"({"default_max_side":4294967296})", "default_max_side: invalid value: integer `4294967296`, expected u32"},
      {R"({"dilation_rates":[1,2.0]})", "dilation_rates[1]: invalid type: floating point `2.0`"},
      {R"({"input_channels":"4"})", "input_channels: invalid type: string \"4\", expected usize"},
      {R"({"input_channels":4.0})", "input_channels: invalid type: floating point `4.0`, expected usize"},
      {R"({"num_blocks":1,"num_blocks":1})", "duplicate field `num_blocks`"},
      {R"(["m",4,3,32,10,[1],8])", "invalid length 7, expected struct AotInpaintingConfig with 8 elements"},
      {R"("aot")", "invalid type: string \"aot\", expected struct AotInpaintingConfig"},
      {"\xEF\xBB\xBF[\"m\",4,3,32,10,[1],8,1]", "line 1 column 1"},
      {R"(["m",4,3,32,10,[1],8,1] x)", "trailing characters"},
  });
  // Whitespace after the value is fine, line ends included; the last row above shows that any
  // other character there is refused.
  EXPECT_TRUE(parse_json_config<AotInpaintingConfig>("[\"m\",4,3,32,10,[1],8,1]\r\n \t\n"));
}

}  // namespace
}  // namespace velumi::ml::aot_inpainting
