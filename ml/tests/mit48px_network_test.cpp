// The 48-pixel recogniser's network: sequence lengths and the backbone's
// height check, xPos positions, the attention's width check and its BF16
// path, the per-hypothesis decoder cache, the ranking of next tokens, the
// load order of the weights; and the whole network and beam search against
// ref/mit48px_ref.py on the same synthetic weights.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <numeric>

#include <ATen/ATen.h>

#include "ml/common/testing/recording_weights.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/weights/safetensors_file.h"
#include "ml/mit48px_ocr/network.h"
#include "ml/mit48px_ocr/xpos_attention.h"
#include "ml/tests/support/edited_weights.h"
#include "ml/tests/support/mit48px_fixture.h"

namespace velumi::ml::mit48px_ocr {
namespace {

using testing::shared_recogniser;

// Tests the network from its parts up to the whole: encoder shapes and padding, xPos and
// attention, the decoder's cache and ranking, the order in which weights are requested, and
// finally a run beside the Python reference. Several tests borrow the model held by the shared
// recogniser; this accessor aborts if that did not load, since it must return a reference. A test
// that needs other weights copies the model and swaps tensors in the copy. Decoding goes through
// `encode`, `start_hypothesis` and then `decode_step`, with the caller appending a token between
// steps.
const Mit48pxModel& shared_model() {
  const auto& shared = shared_recogniser();
  if (!shared.ocr) std::abort();
  return shared.ocr->model();
}

at::Tensor strips(std::int64_t n, std::int64_t height, std::int64_t width, std::uint64_t seed = 5) {
  return ml::testing::synthetic_tensor({"strips", {n, 3, height, width}}, seed, 1.0f);
}

TEST(Mit48pxNetwork, SequenceLengthAndBackboneHeight) {
  at::NoGradGuard no_grad;
  const Mit48pxModel& model = shared_model();
  struct Row {
    std::int64_t height, width;
    std::int64_t positions;  // 0: refused
  };
  // One position covers four pixels of width, rounded down: 96 and 99 both give 24, and 4 gives 1.
  // Height 48 is accepted, while 64 leaves two feature rows and is refused.
  const Row rows[] = {{48, 96, 24}, {48, 99, 24}, {48, 4, 1}, {64, 96, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} x {}", row.width, row.height));
    const std::vector<std::uint32_t> widths(2, static_cast<std::uint32_t>(row.width));
    auto encoded = model.encode(strips(2, row.height, row.width), widths);
    if (row.positions == 0) {
      ASSERT_FALSE(encoded);
      EXPECT_EQ(encoded.error().to_string(), "unexpected backbone height: 2");
      continue;
    }
    ASSERT_TRUE(encoded) << encoded.error().to_string();
    EXPECT_EQ(encoded->memory.sizes(), (at::IntArrayRef{2, row.positions, 320}));
    EXPECT_EQ(encoded->mask.sizes(), (at::IntArrayRef{2, row.positions}));
    ASSERT_EQ(encoded->cross.size(), 1u);
    // The first dimension folds the heads into the batch: 2 images times 4 heads is 8, and each
    // head gets 320 / 4 = 80 of the width.
    EXPECT_EQ(encoded->cross[0].keys.sizes(), (at::IntArrayRef{8, row.positions, 80}));
  }
  // One width per image.
  const std::vector<std::uint32_t> one = {96};
  EXPECT_EQ(model.encode(strips(2, 48, 96), one).error().to_string(), "expected 2 line widths, got 1");
}

TEST(Mit48pxNetwork, PaddingMask) {
  struct Row {
    std::uint32_t width;
    std::size_t valid;
  };
  // The valid count is the width divided by 4, rounded up, plus 2, capped at the 12 positions: 5
  // gives 2 + 2 = 4, and 40 gives 10 + 2 = 12. The largest width guards the rounding: adding 3 in
  // 32 bits would wrap to 2 and leave only 2 valid positions instead of 12.
  const Row rows[] = {{0, 2}, {1, 3}, {4, 3}, {5, 4}, {40, 12}, {4294967295u, 12}};
  for (const Row& row : rows) {
    const std::uint32_t widths[] = {row.width};
    const auto mask = padding_mask_values(widths, 12);
    for (std::size_t p = 0; p < 12; ++p) EXPECT_EQ(mask[p], p < row.valid ? 0 : 1) << row.width << " at " << p;
  }
}

// Xpos with every scale e: a pair (1, 0) comes out as Z·(cos a, sin a), so
// the position (320 · ln Z) and the angle row (a / θ_0 = a) can be read back.
struct PositionRead {
  // Read from the length of the rotated pair; with `downscale` the sign is flipped, because the
  // scale is the reciprocal.
  std::vector<float> positions;
  // Angles in radians as `atan2` returns them, so row 4 would read as 4 − 2π, about −2.283.
  std::vector<float> rows;
};

PositionRead read_positions(std::int64_t length, std::int64_t offset, bool downscale) {
  // With scale e, position p stretches the pair by e^(p / 320). Position −2 gives a length of
  // about 0.99377, whose logarithm times 320 is −2 again.
  Xpos xpos{at::full({40}, std::numbers::e_v<float>), 320};
  at::Tensor x = at::zeros({1, length, 80});
  // Sets the first component of each position and leaves the second at 0, which makes the pair (1,
  // 0) that the reading relies on.
  x.select(2, 0).fill_(1.0f);
  at::Tensor out = xpos.apply(x, offset, downscale);
  PositionRead read;
  for (std::int64_t i = 0; i < length; ++i) {
    const float c = out[0][i][0].item<float>(), s = out[0][i][1].item<float>();
    // Rounding to thousandths removes the float noise of the logarithm, so the tests can compare
    // with whole numbers exactly.
    read.positions.push_back(std::round(320.0f * std::log(std::hypot(c, s)) * 1000.0f) / 1000.0f);
    read.rows.push_back(std::round(std::atan2(s, c) * 1000.0f) / 1000.0f);
  }
  return read;
}

TEST(Mit48pxXpos, PositionsAreCentredOnTheTotalLength) {
  struct Row {
    std::int64_t length, offset;
    bool downscale;
    std::vector<float> positions, rows;
  };
  // Position i is offset + i − ⌊(offset + length) / 2⌋, while the angle row is offset + i. For
  // length 2 and offset 1 the total is 3 and its half rounds down to 1, so the positions are 0 and
  // 1 and the rows 1 and 2.
  const Row rows[] = {
      {5, 0, false, {-2, -1, 0, 1, 2}, {0, 1, 2, 3}},  // rows: only the first four stay below π
      {4, 0, false, {-2, -1, 0, 1}, {0, 1, 2, 3}},
      {4, 0, true, {2, 1, 0, -1}, {0, 1, 2, 3}},       // keys: the reciprocal scale
      {1, 3, false, {1}, {3}},                        // row 3, position 3 − ⌊4/2⌋
      {1, 2, false, {1}, {2}},                        // row 2, position 2 − ⌊3/2⌋
      {2, 1, false, {0, 1}, {1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("L {} offset {}", row.length, row.offset));
    const PositionRead read = read_positions(row.length, row.offset, row.downscale);
    EXPECT_EQ(read.positions, row.positions);
    // Runs over the expected rows, not the ones read, so the length-5 case can leave out its last
    // angle.
    for (std::size_t i = 0; i < row.rows.size(); ++i) EXPECT_EQ(read.rows[i], row.rows[i]);
  }
  // An empty sequence comes back as it is.
  Xpos xpos{at::full({40}, 0.5f), 320};
  at::Tensor empty = at::zeros({3, 0, 80});
  // `is_same` asks for the very same tensor object, not merely an equal empty one.
  EXPECT_TRUE(xpos.apply(empty, 4, false).is_same(empty));
  // Pairs rotate as (−x[2j+1], x[2j]); tables interleave twice.
  EXPECT_TRUE(at::equal(rotate_pairs(at::tensor({1.0f, 2.0f, 3.0f, 4.0f}).view({1, 1, 4})),
                        at::tensor({-2.0f, 1.0f, -4.0f, 3.0f}).view({1, 1, 4})));
  EXPECT_TRUE(at::equal(interleave_twice(at::tensor({1.0f, 2.0f}).view({1, 2})),
                        at::tensor({1.0f, 1.0f, 2.0f, 2.0f}).view({1, 4})));
}

TEST(Mit48pxAttention, WidthCheckAndBf16) {
  at::NoGradGuard no_grad;
  auto recording = std::make_shared<ml::testing::RecordingWeights>(3);
  auto attention = XposAttention::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()));
  ASSERT_TRUE(attention);
  // Compares the order of the requests as well as their shapes: key, value, query, output, then
  // the scale. The scale has 40 entries, one per pair of a head's 80 components.
  EXPECT_EQ(recording->requested_shapes(),
            (std::vector<ml::testing::NamedShape>{{"k_proj.weight", {320, 320}}, {"k_proj.bias", {320}},
                                                  {"v_proj.weight", {320, 320}}, {"v_proj.bias", {320}},
                                                  {"q_proj.weight", {320, 320}}, {"q_proj.bias", {320}},
                                                  {"out_proj.weight", {320, 320}}, {"out_proj.bias", {320}},
                                                  {"xpos.scale", {40}}}));
  // Positive values are needed here, because the scale is raised to fractional powers and a
  // negative base would give NaN.
  attention->xpos.scale = at::linspace(0.3, 1.0, 40);
  for (Linear* l : {&attention->k_proj, &attention->v_proj, &attention->q_proj, &attention->out_proj})
    l->weight = l->weight * 0.1;  // variance 1 / width: scores of a sensible size
  const at::Tensor key = ml::testing::synthetic_tensor({"key", {2, 7, 320}}, 1, 1.0f);
  const at::Tensor wide = ml::testing::synthetic_tensor({"wide", {2, 1, 321}}, 1, 1.0f);
  // Only the query has the wrong width, so the message shows that its last dimension is the one
  // checked.
  EXPECT_EQ(attention->forward(wide, key, key, std::nullopt, 0).error().to_string(), "unexpected attention dim: 321");

  // A mask with nothing set is no mask; BF16 weights rotate in F32 and stay close.
  const at::Tensor query = ml::testing::synthetic_tensor({"query", {2, 3, 320}}, 2, 1.0f);
  auto plain = attention->forward(query, key, key, std::nullopt, 4);
  auto masked = attention->forward(query, key, key, at::zeros({2, 7}, at::kByte), 4);
  ASSERT_TRUE(plain && masked);
  // Exact equality, not closeness: an all-zero mask must leave the scores untouched.
  EXPECT_TRUE(at::equal(*plain, *masked));
  // The copy shares tensor storage with the original, but the loop below assigns new tensors
  // instead of writing into the old ones, so `attention` keeps its F32 weights.
  XposAttention half = *attention;
  for (Linear* l : {&half.k_proj, &half.v_proj, &half.q_proj, &half.out_proj}) {
    l->weight = l->weight.to(at::kBFloat16);
    l->bias = l->bias->to(at::kBFloat16);
  }
  half.xpos.scale = half.xpos.scale.to(at::kBFloat16);
  auto bf16 = half.forward(query.to(at::kBFloat16), key.to(at::kBFloat16), key.to(at::kBFloat16), std::nullopt, 4);
  ASSERT_TRUE(bf16) << bf16.error().to_string();
  EXPECT_EQ(bf16->scalar_type(), at::kBFloat16);
  // BF16 keeps 8 significant bits, a rounding error of up to about 0.4 % per value, so exact
  // equality is out of reach. The bound is 2 % of the largest F32 output magnitude.
  const double error = (bf16->to(at::kFloat) - *plain).abs().max().item<double>();
  EXPECT_LT(error, 0.02 * plain->abs().max().item<double>());
}

TEST(Mit48pxDecoder, ExtendingAHypothesisLeavesItsSiblingsCacheAlone) {
  at::NoGradGuard no_grad;
  const Mit48pxModel& model = shared_model();
  const std::vector<std::uint32_t> widths = {40, 20};
  auto encoded = model.encode(strips(2, 48, 40), widths);
  ASSERT_TRUE(encoded);

  std::vector<BeamHypothesis> live = {model.start_hypothesis(0), model.start_hypothesis(1)};
  ASSERT_EQ(live[0].cache.size(), 2u);
  EXPECT_EQ(live[0].cache[0].sizes(), (at::IntArrayRef{1, 0, 320}));
  // Returns one row of width 320 per hypothesis and grows the caches inside `live`: the entries go
  // from 0 to 1 along dimension 1. The token list is left for the caller to extend.
  auto first = model.decode_step(live, *encoded);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->sizes(), (at::IntArrayRef{2, 320}));
  for (const at::Tensor& entry : live[1].cache) EXPECT_EQ(entry.sizes(), (at::IntArrayRef{1, 1, 320}));

  // A sibling shares the cache handles; extending the original twice leaves
  // the sibling's tensors as they were, values included.
  BeamHypothesis sibling = live[1];
  // Cloning is essential. A plain tensor copy would share storage with the sibling, and a write in
  // place would change both sides of the later comparison alike.
  std::vector<at::Tensor> before;
  for (const at::Tensor& entry : sibling.cache) before.push_back(entry.clone());
  std::vector<BeamHypothesis> one = {live[1]};
  // Each round appends the token before decoding, so the cache grows from 1 entry to 3 while the
  // sibling stays at 1.
  for (std::uint32_t token : {4u, 5u}) {
    one[0].tokens.push_back(token);
    ASSERT_TRUE(model.decode_step(one, *encoded));
  }
  for (const at::Tensor& entry : one[0].cache) EXPECT_EQ(entry.sizes(), (at::IntArrayRef{1, 3, 320}));
  for (std::size_t l = 0; l < sibling.cache.size(); ++l) EXPECT_TRUE(at::equal(sibling.cache[l], before[l]));
  // The cache's first rows are the sibling's.
  EXPECT_TRUE(at::equal(one[0].cache[0].narrow(1, 0, 1), sibling.cache[0]));

  // A hypothesis without tokens breaks the contract.
  std::vector<BeamHypothesis> broken = {model.start_hypothesis(0)};
  broken[0].tokens.clear();
  EXPECT_EQ(model.decode_step(broken, *encoded).error().to_string(), "hypothesis has bos token");
}

TEST(Mit48pxDecoder, RankingKeepsAtMostTheAlphabetAndBreaksTiesByLowerId) {
  at::NoGradGuard no_grad;
  const Mit48pxModel& model = shared_model();
  const at::Tensor x = ml::testing::synthetic_tensor({"x", {2, 320}}, 9, 1.0f);
  auto ranked = model.rank_candidates(x, 5);
  ASSERT_TRUE(ranked);
  ASSERT_EQ(ranked->size(), 2u);
  for (const RankedCandidates& row : *ranked) {
    ASSERT_EQ(row.token_ids.size(), 5u);
    // Ascending order read from the back means the log-probabilities never rise from front to
    // back; equal neighbours are allowed.
    EXPECT_TRUE(std::is_sorted(row.log_probs.rbegin(), row.log_probs.rend()));
  }
  // A flat head: every token equally likely, so ids come in ascending order.
  Mit48pxModel flat = model;
  // Assigning new tensors to the copy leaves the shared model's weights alone; zeroing them in
  // place would change the model for the other tests too.
  flat.pred.weight = at::zeros_like(model.pred.weight);
  flat.pred.bias = at::zeros_like(*model.pred.bias);
  // Asks for 100 of 12 tokens, so the count has to be capped at the alphabet.
  auto all = flat.rank_candidates(x, 100);
  ASSERT_TRUE(all);
  std::vector<std::uint32_t> ids(12);
  std::iota(ids.begin(), ids.end(), 0u);
  EXPECT_EQ((*all)[1].token_ids, ids);
  // Twelve equal scores give each token a probability of 1/12, hence a log-probability of −ln 12,
  // about −2.485.
  for (float lp : (*all)[1].log_probs) EXPECT_FLOAT_EQ(lp, -std::log(12.0f));
}

TEST(Mit48pxLoad, WeightsAreReadInModelOrder) {
  const Mit48pxConfig config = testing::synthetic_config({});
  const auto specs = testing::weight_specs(config, 12);
  ASSERT_FALSE(specs.empty());
  EXPECT_EQ(specs.front(), (ml::testing::NamedShape{"backbone.stem.0.weight", {40, 3, 7, 7}}));
  EXPECT_EQ(specs[1].name, "backbone.stem.0.bias");
  EXPECT_EQ(specs.back(), (ml::testing::NamedShape{"color_pred_bg_ind.bias", {2}}));
  // Gives the tensor's place in the load order, or `specs.size()` if the name is absent. The check
  // on `backbone.stem.2.weight` uses that to show no such tensor is requested.
  auto find = [&](std::string_view name) {
    return std::ranges::find(specs, name, &ml::testing::NamedShape::name) - specs.begin();
  };
  EXPECT_EQ(specs[find("backbone.down2.0.weight")].shape, (Shape{320, 160, 2, 1}));
  EXPECT_LT(find("backbone.down4.1.bias"), find("encoders.0.self_attn.k_proj.weight"));
  EXPECT_LT(find("encoders.0.norm2.bias"), find("decoders.0.self_attn.k_proj.weight"));
  EXPECT_LT(find("decoders.0.norm3.bias"), find("embd.weight"));
  // One row per dictionary symbol, here and in `pred.weight`, which ties the size of the
  // dictionary to the weights.
  EXPECT_EQ(specs[find("embd.weight")].shape, (Shape{12, 320}));
  EXPECT_EQ(specs[find("pred.weight")].shape, (Shape{12, 320}));
  EXPECT_EQ(find("backbone.stem.2.weight"), static_cast<std::ptrdiff_t>(specs.size()));

  // Without layers nothing is asked under "encoders" or "decoders".
  const auto bare = testing::weight_specs(testing::synthetic_config({.encoder_layers = 0, .decoder_layers = 0}), 12);
  // 17 tensors belong under the encoders and 28 under the decoders. An attention accounts for nine
  // of them: four weight and bias pairs and `xpos.scale`.
  EXPECT_EQ(bare.size(), specs.size() - 17 - 28);
  for (const auto& spec : bare) EXPECT_FALSE(spec.name.starts_with("encoders") || spec.name.starts_with("decoders"));

  // Only the last tensor missing: every other one was read first.
  auto recording = std::make_shared<ml::testing::RecordingWeights>(
      std::make_shared<ml::testing::EditedWeights>("color_pred_bg_ind.bias"));
  auto loaded = Mit48pxModel::load(config, 12, WeightStore(recording, DType::f32, ComputeDevice::cpu()));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "cannot find tensor `color_pred_bg_ind.bias`");
  EXPECT_EQ(recording->requests().size(), specs.size());
}

// --- Against PyTorch -----------------------------------------------------------

TEST(Mit48pxNetwork, MatchesPyTorchStepByStep) {
  at::NoGradGuard no_grad;
  const auto& shared = shared_recogniser();
  const Mit48pxModel& model = shared_model();
  const at::Tensor images = strips(3, 48, 48, 21);
  // Of the 12 positions of a 48-pixel strip, these widths leave 12, 5 and 2 valid, so the
  // comparison covers a full line, a padded one and one of width 0.
  const std::vector<std::uint32_t> widths = {48, 9, 0};
  const std::vector<std::size_t> samples = {0, 2, 2, 1};
  const std::vector<std::vector<std::uint32_t>> schedule = {{4, 5, 2, 7}, {3, 3, 9, 11}, {6, 0, 1, 8}};

  const auto dir = shared.cache->cache_dir();
  const auto input_path = dir / "mit48px_input.safetensors", output_path = dir / "mit48px_output.safetensors";
  // Inputs for the script are stored as F32. Whole numbers up to 2^24 stay exact there, far above
  // the ids and widths used here.
  auto as_float = [](const auto& values) {
    std::vector<float> out(values.begin(), values.end());
    return at::tensor(out);
  };
  std::vector<float> flat_schedule;
  // Flattened step by step, so the 3 by 4 view written below has the step as its row and the
  // hypothesis as its column.
  for (const auto& row : schedule) flat_schedule.insert(flat_schedule.end(), row.begin(), row.end());
  const Mit48pxConfig& c = model.config;
  // The search settings travel with the tensors because `recognize_batch` takes no settings as
  // arguments, and both searches have to run with the same ones.
  ASSERT_TRUE(ml::testing::write_safetensors(
      input_path,
      {ml::testing::tensor_bytes("images", images), ml::testing::tensor_bytes("widths", as_float(widths)),
       ml::testing::tensor_bytes("settings", as_float(std::vector<std::uint64_t>{c.beam_size_default,
                                                                                  c.max_seq_length_default,
                                                                                  c.bos_token_id, c.eos_token_id})),
       ml::testing::tensor_bytes("samples", as_float(samples)),
       ml::testing::tensor_bytes("schedule", at::tensor(flat_schedule).view({3, 4}))}));
  const std::string command =
      fmt::format("/usr/bin/python3 '{}/ml/tests/ref/mit48px_ref.py' '{}' '{}' '{}'", VELUMI_SOURCE_DIR,
                  shared.files.weights.string(), input_path.string(), output_path.string());
  // A script that cannot start or exits with an error fails the test here, before its output file
  // is opened.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto reference = SafetensorsFile::open(output_path);
  ASSERT_TRUE(reference) << reference.error().to_string();
  auto expected = [&](const std::string& name) { return reference->fetch(name, nullptr).value(); };
  // Accepts a difference of 1e-4 plus 1e-4 times the reference's magnitude. Ours is converted to
  // F32 first, since both sides need the same type.
  auto close = [](const at::Tensor& ours, const at::Tensor& theirs) {
    return at::allclose(ours.to(at::kFloat), theirs, 1e-4, 1e-4);
  };

  auto encoded = model.encode(images, widths);
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  EXPECT_TRUE(close(encoded->memory, expected("memory")));
  EXPECT_TRUE(at::equal(encoded->mask.to(at::kFloat), expected("mask")));

  std::vector<BeamHypothesis> live;
  for (std::size_t s : samples) live.push_back(model.start_hypothesis(s));
  // Runs four decode steps for three schedule rows: step 0 sees only the start token, and each
  // later step sees one more token per hypothesis. Nothing is appended after the last step.
  for (std::size_t step = 0; step <= schedule.size(); ++step) {
    SCOPED_TRACE(step);
    auto out = model.decode_step(live, *encoded);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(close(*out, expected(fmt::format("step.{}", step))));
    if (step < schedule.size())
      for (std::size_t j = 0; j < live.size(); ++j) live[j].tokens.push_back(schedule[step][j]);
  }

  auto lines = model.recognize_batch(images, widths);
  ASSERT_TRUE(lines) << lines.error().to_string();
  ASSERT_EQ(lines->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const LineRecognition& line = (*lines)[i];
    const at::Tensor tokens = expected(fmt::format("tokens.{}", i));
    // Tokens must agree exactly, so a differently broken tie or another final choice shows up
    // here, while probabilities and colours have a tolerance.
    EXPECT_TRUE(at::equal(as_float(line.token_ids), tokens)) << tokens;
    EXPECT_NEAR(line.probability, expected(fmt::format("probability.{}", i)).item<float>(), 1e-5);
    const at::Tensor colours = expected(fmt::format("colors.{}", i));
    // One reference row per token, which also keeps the row index below in range.
    ASSERT_EQ(colours.size(0), static_cast<std::int64_t>(line.token_ids.size()));
    for (std::size_t r = 0; r < line.token_ids.size(); ++r) {
      const auto row = colours[static_cast<std::int64_t>(r)];
      // Ten values in the column order of the reference: three foreground and three background
      // colours, then two indicators for each.
      const float ours[] = {line.fg_colors[r][0],     line.fg_colors[r][1],     line.fg_colors[r][2],
                            line.bg_colors[r][0],     line.bg_colors[r][1],     line.bg_colors[r][2],
                            line.fg_indicators[r][0], line.fg_indicators[r][1], line.bg_indicators[r][0],
                            line.bg_indicators[r][1]};
      EXPECT_TRUE(close(at::tensor(std::vector<float>(std::begin(ours), std::end(ours))), row)) << row;
    }
  }
}

}  // namespace
}  // namespace velumi::ml::mit48px_ocr
