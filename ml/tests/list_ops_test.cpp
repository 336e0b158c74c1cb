/*
 * Checks small list helpers with hand-worked cases: ranking of text hypotheses, splitting of
 * dictionary text, collectors that flatten or pick from lists, and a noise schedule. The cases are
 * mostly edges, such as ties, NaN, empty input, inverted ranges and an index just past the end.
 * Helpers that can fail return a result, and its error text is compared.
 */
#include "ml/common/list_ops.h"

#include <cmath>
#include <limits>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

namespace velumi::ml {
namespace {

// The ranking helpers work on this local type through its tokens, score and sample fields. The id
// takes no part in the ranking and tells the test which entry won.
struct Hypothesis {
  std::vector<std::uint32_t> tokens;
  float score;
  std::size_t sample;
  int id;
};

TEST(ListOps, BestHypothesisByNormalisedScoreLaterTiesWin) {
  // Only the start token, or one more token, both divide by 1.
  EXPECT_EQ(mit48px_ocr::normalised_score(-2.0f, 1), -2.0f);
  EXPECT_EQ(mit48px_ocr::normalised_score(-2.0f, 2), -2.0f);
  // Five tokens count as four after the start token: −2 / 4 = −0.5.
  EXPECT_EQ(mit48px_ocr::normalised_score(-2.0f, 5), -0.5f);

  Hypothesis start{{1}, -10.0f, 0, 0};
  std::vector<Hypothesis> hs = {
      {{1, 5, 6}, -2.0f, 0, 1},  // -1
      {{1, 7}, -1.0f, 1, 2},     // -1, later: wins the tie
      {{1, 8, 9, 4}, -6.0f, 0, 3},
  };
  // The normalised scores are −1, −1 and −6 / 3 = −2, so the tie decides.
  EXPECT_EQ(mit48px_ocr::best_hypothesis(hs, start).id, 2);
  // Sample 0 has ids 1 and 3, and −1 beats −2. Sample 7 has no entry, so the fallback is returned.
  EXPECT_EQ(mit48px_ocr::best_hypothesis_for_region(hs, 0, start).id, 1);
  EXPECT_EQ(mit48px_ocr::best_hypothesis_for_region(hs, 7, start).id, 0);
  // Total order: NaN ranks above every number, so a NaN score wins.
  std::vector<Hypothesis> nan = {{{1}, std::numeric_limits<float>::quiet_NaN(), 0, 9}};
  EXPECT_EQ(mit48px_ocr::best_hypothesis(nan, start).id, 9);
  // An ordinary < treats the two zeros as equal; the total order puts −0 first.
  EXPECT_TRUE(mit48px_ocr::total_order_less(-0.0f, 0.0f));
  EXPECT_FALSE(mit48px_ocr::total_order_less(0.0f, -0.0f));
}

TEST(ListOps, DictionaryLinesAndLineBreaks) {
  struct Row {
    std::string text;
    std::vector<std::string> lines;
  };
  // A line ends at \\n and loses the run of \\r before it, while a \\r inside a line stays. A
  // final \\n opens no further line, so \"a\\n\" is one line and \"\\n\" is one empty line.
  for (const Row& row : {Row{"a\r\r\nb", {"a", "b"}}, Row{"", {}}, Row{"a\n", {"a"}}, Row{"a\n\nb\n", {"a", "", "b"}},
                         Row{"x\ry\r\n", {"x\ry"}}, Row{"\n", {""}}})
    EXPECT_EQ(collect_dictionary_lines(row.text), row.lines) << row.text;
  // Here breaks go from anywhere in a string. A string left empty keeps its place, so positions
  // still match the input.
  EXPECT_EQ(strip_line_breaks_all({"a\nb\r", "\r\n", "c"}), (std::vector<std::string>{"ab", "", "c"}));
}

TEST(ListOps, SmallCollectors) {
  // The second argument is the index given to the first score.
  auto pairs = enumerate_scores({0.5f, 0.25f}, 3);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::size_t, float>>{{3, 0.5f}, {4, 0.25f}}));
  EXPECT_EQ(mit48px_ocr::collect_token_ids(pairs), (std::vector<std::uint32_t>{3, 4}));
  // From 3 to 1 is an inverted range and gives no buckets; 0 to 2 gives two.
  EXPECT_TRUE(empty_class_buckets<int>(3, 1).empty());
  EXPECT_EQ(empty_class_buckets<int>(0, 2).size(), 2u);
  EXPECT_EQ(collect_detection_rows<int>({{1, 2}, {}, {3}}), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(flatten_f32_rows({{1.0f}, {}, {2.0f, 3.0f}}), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(collect_set_bytes({9, 1, 4}), (std::vector<std::uint8_t>{1, 4, 9}));

  std::vector<at::Tensor> features = {at::zeros({1}), at::ones({1}), at::full({1}, 2.0)};
  std::vector<std::size_t> indices = {2, 0};
  auto selected = select_feature_levels(indices, features);
  ASSERT_TRUE(selected);
  // The result follows the order of the indices, and it holds the same tensors, not copies.
  EXPECT_TRUE((*selected)[0].is_same(features[2]));
  EXPECT_TRUE((*selected)[1].is_same(features[0]));
  std::vector<std::size_t> outside = {3};
  EXPECT_EQ(select_feature_levels(outside, features).error().to_string(), "level index 3 is outside the 3 levels");
  std::vector<std::int64_t> strides = {8, 16, 32};
  EXPECT_EQ(*pp_doclayout_v3::select_levels<std::int64_t>(indices, strides), (std::vector<std::int64_t>{32, 8}));
}

TEST(ListOps, ShiftedSigmas) {
  // One step leaves no spacing to divide by, so the values are 1.0 throughout.
  EXPECT_EQ(flux2_klein::shifted_sigmas(0, 3, 1, 0.7), (std::vector<double>{1.0, 1.0, 1.0}));
  auto sigmas = flux2_klein::shifted_sigmas(0, 5, 4, 0.0);
  ASSERT_EQ(sigmas.size(), 5u);
  EXPECT_EQ(sigmas[0], 1.0);
  // Four steps fall evenly from 1 to 1/4, so index 3 gives 1 − 3·0.25 = 0.25, and the entry after
  // the last step is 0. A shift of 0 changes nothing, since 1 / (1 + 1/t − 1) = t.
  EXPECT_DOUBLE_EQ(sigmas[3], 0.25);
  EXPECT_EQ(sigmas[4], 0.0);
  auto shifted = flux2_klein::shifted_sigmas(1, 2, 4, 1.0);
  // Index 1 of the same schedule, t = 0.75. The shift raises it to e / (e + 1/3), about 0.89.
  double t = 1.0 - 0.75 / 3.0;
  EXPECT_DOUBLE_EQ(shifted[0], std::exp(1.0) / (std::exp(1.0) + 1.0 / t - 1.0));
}

}  // namespace
}  // namespace velumi::ml
