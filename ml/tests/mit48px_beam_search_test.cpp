// The beam search of the 48-pixel recogniser driven by a scripted step
// model: beam width and length limits, finishing, ties, the final choice,
// colour rows per token, and what it does with short or missing rankings.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

#include <ATen/ATen.h>

#include "ml/mit48px_ocr/beam_search.h"

namespace velumi::ml::mit48px_ocr {
namespace {

constexpr std::uint32_t kStart = 1, kEnd = 2, A = 3, B = 4, C = 5;

// Log-probabilities of the next token of line `sample` after `tokens`.
using Script = std::function<std::vector<float>(std::size_t sample, const std::vector<std::uint32_t>& tokens)>;

// Ranks the script's values like the network (best first, ties by lower id,
// at most k of the vocabulary). Its one-entry cache records the token fed at
// each position, and its colour rows read that cache back.
class ScriptedModel final : public BeamStepModel {
 public:
  explicit ScriptedModel(Script script, std::size_t vocab = 6) : script_(std::move(script)), vocab_(vocab) {}

  BeamHypothesis start_hypothesis(std::size_t sample) const override {
    return {{kStart}, {at::zeros({1, 0, 1})}, sample, 0.0f};
  }

  Result<at::Tensor> decode_step(std::vector<BeamHypothesis>& live) const override {
    ++steps;
    fed_.clear();
    for (BeamHypothesis& h : live) {
      fed_.emplace_back(h.sample, h.tokens);
      h.cache[0] = at::cat({h.cache[0], at::full({1, 1, 1}, static_cast<float>(h.tokens.back()))}, 1);
    }
    return at::arange(static_cast<std::int64_t>(live.size()));
  }

  Result<std::vector<RankedCandidates>> rank_candidates(const at::Tensor& output, std::size_t k) const override {
    std::vector<RankedCandidates> ranked;
    for (std::int64_t r = 0; r < output.size(0); ++r) {
      const auto& [sample, tokens] = fed_[static_cast<std::size_t>(r)];
      std::vector<float> values = script_(sample, tokens);
      values.resize(vocab_, -100.0f);
      std::vector<std::uint32_t> ids(vocab_);
      std::iota(ids.begin(), ids.end(), 0u);
      std::ranges::stable_sort(ids, [&](std::uint32_t a, std::uint32_t b) { return values[a] > values[b]; });
      ids.resize(std::min(k, vocab_ - std::min(vocab_, shortfall)));
      RankedCandidates row;
      for (std::uint32_t id : ids) row.log_probs.push_back(values[id]);
      row.token_ids = ids;
      ranked.push_back(std::move(row));
    }
    return ranked;
  }

  Result<ColourRows> colour_rows(const BeamHypothesis& chosen) const override {
    ColourRows rows;
    const at::Tensor fed = chosen.cache[0].flatten();
    for (std::int64_t i = 0; i < fed.numel(); ++i) {
      const float v = fed[i].item<float>();
      rows.fg_colors.push_back({v, 0, 0});
      rows.bg_colors.push_back({0, v, 0});
      rows.fg_indicators.push_back({v, 1});
      rows.bg_indicators.push_back({1, v});
    }
    return rows;
  }

  mutable int steps = 0;
  std::size_t shortfall = 0;  // rank this many fewer than the vocabulary

 private:
  Script script_;
  std::size_t vocab_;
  mutable std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> fed_;
};

// After the start token the script scores from `first`, afterwards from `later`.
Script two_stage(std::vector<float> first, std::vector<float> later) {
  return [=](std::size_t, const std::vector<std::uint32_t>& tokens) { return tokens.size() == 1 ? first : later; };
}

std::vector<LineRecognition> search(const ScriptedModel& model, std::size_t lines, std::size_t beam,
                                    std::size_t max_seq) {
  auto result = beam_search(model, lines, {.beam_size = beam, .max_seq_length = max_seq, .eos_token_id = kEnd});
  EXPECT_TRUE(result) << result.error().to_string();
  return result ? *result : std::vector<LineRecognition>();
}

TEST(Mit48pxBeamSearch, BeamZeroIsBeamOne) {
  //                         pad    start  end    A      B      C
  const Script script = two_stage({-9, -9, -3, -0.1f, -1, -2}, {-9, -9, -0.5f, -1, -0.2f, -3});
  ScriptedModel zero(script), one(script);
  const auto narrow = search(one, 2, 1, 8);
  EXPECT_EQ(search(zero, 2, 0, 8), narrow);
  EXPECT_EQ(zero.steps, one.steps);
  // Greedy: one candidate per step, A then B every time; the end token,
  // never the best, never finishes the line.
  EXPECT_EQ(narrow[0].token_ids, (std::vector<std::uint32_t>{A, B, B, B, B, B, B, B}));
  EXPECT_EQ(one.steps, 8);
}

TEST(Mit48pxBeamSearch, LengthLimitsOfZeroAndOneRunOneStep) {
  for (std::size_t limit : {0u, 1u}) {
    ScriptedModel model(two_stage({-9, -9, -3, -0.1f, -1, -2}, {-9, -9, -0.5f, -1, -0.2f, -3}));
    const auto lines = search(model, 3, 3, limit);
    EXPECT_EQ(model.steps, 1);
    ASSERT_EQ(lines.size(), 3u);
    for (const LineRecognition& line : lines) {
      EXPECT_EQ(line.token_ids, std::vector<std::uint32_t>{A});
      EXPECT_EQ(line.fg_colors.size(), 1u);
      EXPECT_EQ(line.bg_indicators.size(), 1u);
      EXPECT_EQ(line.fg_colors[0][0], static_cast<float>(kStart));  // fed at that position
      EXPECT_FLOAT_EQ(line.probability, std::exp(-0.1f));
    }
  }
}

TEST(Mit48pxBeamSearch, AnEndTokenFirstFinishesTheLineAtOnce) {
  ScriptedModel model(two_stage({-9, -9, -0.1f, -1, -2, -3}, {-9, -9, -5, -6, -6, -6}));
  const auto lines = search(model, 1, 3, 10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].token_ids, std::vector<std::uint32_t>{kEnd});
  EXPECT_EQ(lines[0].probability, std::exp(-0.1f));
  EXPECT_EQ(lines[0].fg_colors.size(), 1u);
  // The second finished hypothesis (A, end) came one step later and stopped the line.
  EXPECT_EQ(model.steps, 2);
}

TEST(Mit48pxBeamSearch, TwoFinishedStopALineAndTheLaterOfEqualScoresWins) {
  struct Row {
    std::string what;
    float a_then_c;  // log-probability of C after A
    int steps;
  };
  const Row rows[] = {
      // Three parents finish in one step with equal scores: A and B are
      // recorded, C's end never is; of A and B the later wins.
      {"no live candidate before the finished ones", -20, 2},
      // (A, C) ranks above the finished ones and joined the live list before
      // the line stopped: it is extended once more, then dropped.
      {"a live candidate ahead of them", -0.2f, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedModel model([&](std::size_t, const std::vector<std::uint32_t>& tokens) -> std::vector<float> {
      if (tokens.size() == 1) return {-20, -20, -10, -1, -1, -1};
      if (tokens.size() == 2 && tokens[1] == A) return {-20, -20, -0.5f, -20, -20, row.a_then_c};
      return {-20, -20, -0.5f, -20, -20, -20};
    });
    const auto lines = search(model, 1, 3, 10);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].token_ids, (std::vector<std::uint32_t>{B, kEnd}));
    EXPECT_FLOAT_EQ(lines[0].probability, std::exp(-0.75f));
    EXPECT_EQ(model.steps, row.steps);
    // One colour row per token, from the token fed at that position.
    ASSERT_EQ(lines[0].fg_colors.size(), 2u);
    EXPECT_EQ(lines[0].fg_colors[0][0], static_cast<float>(kStart));
    EXPECT_EQ(lines[0].fg_colors[1][0], static_cast<float>(B));
    EXPECT_EQ(lines[0].bg_indicators[1][1], static_cast<float>(B));
  }
}

TEST(Mit48pxBeamSearch, LinesFinishApartAndTheLengthLimitKeepsTheLatestBest) {
  // Line 0 ends at once; line 1 never produces the end token.
  ScriptedModel model([](std::size_t sample, const std::vector<std::uint32_t>&) -> std::vector<float> {
    if (sample == 0) return {-9, -9, -0.1f, -1, -2, -3};
    return {-9, -9, -50, -2, -1, -3};
  });
  const auto lines = search(model, 2, 2, 4);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].token_ids, std::vector<std::uint32_t>{kEnd});
  EXPECT_EQ(lines[1].token_ids, (std::vector<std::uint32_t>{B, B, B, B}));
  EXPECT_FLOAT_EQ(lines[1].probability, std::exp(-1.0f));
  EXPECT_EQ(lines[1].fg_colors.size(), 4u);
  EXPECT_EQ(lines[1].bg_colors.size(), 4u);
  EXPECT_EQ(model.steps, 4);
}

TEST(Mit48pxBeamSearch, ShortOrMissingRankings) {
  // A beam wider than the alphabet expands only what the ranking returned.
  ScriptedModel small(two_stage({-9, -9, -3, -0.1f}, {-9, -9, -0.5f, -1}), /*vocab=*/4);
  const auto lines = search(small, 2, 10, 5);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].token_ids, (std::vector<std::uint32_t>{A, kEnd}));
  ScriptedModel shorter(two_stage({-9, -9, -3, -0.1f, -1, -2}, {-9, -9, -0.5f, -1, -0.2f, -3}));
  shorter.shortfall = 4;  // two candidates per row whatever k asks
  EXPECT_EQ(search(shorter, 1, 5, 3)[0].token_ids, (std::vector<std::uint32_t>{A, kEnd}));

  // No candidates at all: no hypothesis to choose.
  ScriptedModel empty(two_stage({}, {}), /*vocab=*/0);
  auto none = beam_search(empty, 2, {.beam_size = 3, .max_seq_length = 4, .eos_token_id = kEnd});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "no beam hypothesis for sample 0");
  // No lines: nothing is decoded.
  ScriptedModel idle(two_stage({}, {}));
  EXPECT_TRUE(search(idle, 0, 3, 4).empty());
  EXPECT_EQ(idle.steps, 0);
}

}  // namespace
}  // namespace velumi::ml::mit48px_ocr
