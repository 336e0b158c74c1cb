// Bilinear sampling, corner gathering, bilinear resizing and multi-scale
// deformable attention: the worked cases, every refusal in check order, and a
// grid sampler (bilinear, zero padding, unaligned corners) as the oracle on
// random maps, for the fused CPU loops and the composed tensor path alike.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/detr/bilinear_sampling.h"
#include "ml/common/detr/deformable_attention.h"

namespace velumi::ml {
namespace {

// The grid sampler at pixel coordinates (N, A, B) → (N, C, A, B).
at::Tensor grid_sample_pixels(const at::Tensor& input, const at::Tensor& y, const at::Tensor& x) {
  const double h = static_cast<double>(input.size(2)), w = static_cast<double>(input.size(3));
  // Pixel centres sit at whole numbers, so column x maps to (x + 0.5) · 2 / w − 1: with w = 4,
  // column 0 becomes −0.75, which the unaligned sampler turns back into 0. The last axis holds x
  // before y, and the grid takes the input's element type because the sampler wants both alike.
  at::Tensor grid = at::stack({(x + 0.5) * (2.0 / w) - 1.0, (y + 0.5) * (2.0 / h) - 1.0}, -1).to(input.scalar_type());
  return at::grid_sampler_2d(input, grid, /*bilinear*/ 0, /*zeros*/ 0, /*align_corners=*/false);
}

// Multi-scale deformable attention written the usual way: locations in
// normalised coordinates, one grid sampler call per level.
at::Tensor oracle_attention(const at::Tensor& value, at::Tensor reference, const at::Tensor& offsets,
                            const at::Tensor& weights, const std::vector<SpatialShape>& shapes, double offset_scale) {
  // Values are (b, S, H, hd) with the levels laid end to end along S, offsets are (b, Q, H, L, P,
  // 2) and weights (b, Q, H, L, P).
  const std::int64_t b = value.size(0), H = value.size(2), hd = value.size(3);
  const std::int64_t Q = offsets.size(1), L = offsets.size(3), P = offsets.size(4);
  // A rank 3 reference gains a level axis of size one, so the select in the loop treats it as one
  // reference shared by the levels.
  if (reference.dim() == 3) reference = reference.unsqueeze(2);
  at::Tensor out = at::zeros({b, H, hd, Q}, value.options());
  std::int64_t start = 0;
  for (std::int64_t l = 0; l < L; ++l) {
    const auto [h, w] = shapes[static_cast<std::size_t>(l)];
    // Each head becomes a batch entry of its own, because the sampler applies one grid to all
    // channels of an entry while every head has its own points. The permute puts hd ahead of the
    // positions, which then unfold row by row into h × w.
    at::Tensor maps = value.narrow(1, start, h * w).permute({0, 2, 3, 1}).reshape({b * H, hd, h, w});
    start += h * w;
    // Index 0 serves every level when the reference is shared; otherwise level l reads its own.
    // The two unit axes broadcast over heads and points.
    at::Tensor r = reference.select(2, reference.size(2) == 1 ? 0 : l).view({b, Q, 1, 1, -1});
    at::Tensor o = offsets.select(3, l);  // (b, Q, H, P, 2)
    at::Tensor loc;
    // With two coordinates the offset counts pixels of this level, so it is divided by (w, h).
    // With four it scales with the box: centre + offset / P · size · offset_scale.
    if (r.size(-1) == 2)
      loc = r + o / at::tensor({static_cast<float>(w), static_cast<float>(h)});
    else
      loc = r.narrow(-1, 0, 2) + o / static_cast<double>(P) * r.narrow(-1, 2, 2) * offset_scale;
    // Locations in 0 to 1 become the sampler's −1 to 1, and the heads move next to the batch to
    // match the order of the maps.
    at::Tensor grid = (2 * loc - 1).permute({0, 2, 1, 3, 4}).reshape({b * H, Q, P, 2});
    at::Tensor s = at::grid_sampler_2d(maps, grid, 0, 0, false).view({b, H, hd, Q, P});
    // The unit axis gives (b, H, 1, Q, P), so one weight applies to every channel of a head.
    at::Tensor a = weights.select(3, l).permute({0, 2, 1, 3}).unsqueeze(2);
    out = out + (s * a).sum(-1);
  }
  // Each head has to sit next to its channels before the reshape joins them, or the values would
  // land in the wrong output columns.
  return out.permute({0, 3, 1, 2}).reshape({b, Q, H * hd});
}

// A success yields a fixed text, so comparing it with an expected refusal fails readably when bad
// input is accepted.
std::string message(const Result<at::Tensor>& r) { return r ? "(succeeded)" : r.error().to_string(); }

TEST(BilinearSample, GridSamplerOracle) {
  at::Tensor input = at::randn({3, 5, 7, 11});
  // Rows run from −2 to just under 9 against valid rows 0 to 6, and columns from −2 to just under
  // 13 against 0 to 10, so neighbours can be partly or wholly outside.
  at::Tensor y = at::rand({3, 13, 4}) * 11 - 2;  // inside, on and beyond the borders
  at::Tensor x = at::rand({3, 13, 4}) * 15 - 2;
  auto fused = bilinear_sample(input, y, x);
  ASSERT_TRUE(fused) << fused.error().to_string();
  EXPECT_TRUE(at::allclose(*fused, grid_sample_pixels(input, y, x), 1e-5, 1e-5));
  // The composed path (any element type but F32 on the CPU).
  auto composed = bilinear_sample(input.to(at::kDouble), y, x);
  ASSERT_TRUE(composed);
  EXPECT_EQ(composed->scalar_type(), at::kDouble);
  // Locations are F32 on both paths; the oracle's grid rounds them once more.
  EXPECT_TRUE(at::allclose(*composed, grid_sample_pixels(input.to(at::kDouble), y, x), 1e-5, 1e-5));
  // The two paths are also held against each other, with a tighter absolute bound than either has
  // against the oracle.
  EXPECT_TRUE(at::allclose(composed->to(at::kFloat), *fused, 1e-5, 1e-6));
  auto half = bilinear_sample(input.to(at::kBFloat16), y, x);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->scalar_type(), at::kBFloat16);
  // BF16 keeps 8 significant bits, a rounding of about 0.4 % per value, hence the much looser
  // bounds.
  EXPECT_TRUE(at::allclose(half->to(at::kFloat), *fused, 2e-2, 3e-2));
}

TEST(BilinearSample, WorkedPositions) {
  // Cell (r, c) holds 5r + c + 1, so expected values can be worked out by hand: (2, 3) is 14 and
  // (3, 4) is 20.
  at::Tensor map = at::arange(1, 1 + 4 * 5, at::kFloat).view({1, 1, 4, 5});
  // A refused call gives NaN, which equals nothing, so the comparison fails without an empty
  // result being read.
  auto at_pixel = [&](const at::Tensor& m, float y, float x) {
    auto s = bilinear_sample(m, at::full({1, 1, 1}, y), at::full({1, 1, 1}, x));
    return s ? s->item<float>() : NAN;
  };
  // The F32 map takes the fused loops and the F64 map the composed path, with the same
  // expectations for both.
  for (const at::Tensor& m : {map, map.to(at::kDouble)}) {
    EXPECT_EQ(at_pixel(m, 2.0f, 3.0f), map[0][0][2][3].item<float>());
    EXPECT_EQ(at_pixel(m, 3.0f, 4.0f), map[0][0][3][4].item<float>());  // last row and column
    // Half of the weight falls on row −1, which counts as zero, so 3 becomes 1.5. Below the last
    // row the same happens to 18, which becomes 9.
    EXPECT_FLOAT_EQ(at_pixel(m, -0.5f, 2.0f), 0.5f * map[0][0][0][2].item<float>());
    EXPECT_FLOAT_EQ(at_pixel(m, 3.5f, 2.0f), 0.5f * map[0][0][3][2].item<float>());
    EXPECT_EQ(at_pixel(m, -10.0f, 1.0f), 0.0f);
    EXPECT_EQ(at_pixel(m, 14.0f, 1.0f), 0.0f);
    // Rows 1 and 2 and columns 2 and 3 get a quarter each: 44 / 4 = 11.
    EXPECT_FLOAT_EQ(at_pixel(m, 1.5f, 2.5f), (8 + 9 + 13 + 14) / 4.0f);
  }
  // A single cell sampled a quarter pixel off on both axes keeps 0.75 · 0.75 of its value, 4.5
  // here; the remaining weight falls outside.
  EXPECT_FLOAT_EQ(at_pixel(at::full({1, 1, 1, 1}, 8.0f), 0.25f, -0.25f), 0.5625f * 8.0f);
}

TEST(BilinearSample, RefusalsInCheckOrder) {
  at::Tensor input = at::zeros({16, 2, 3, 3});
  // Batch 16 against 2 is wrong here as well, so this pins that the shape check comes before the
  // batch check.
  EXPECT_EQ(message(bilinear_sample(input, at::zeros({2, 300, 4}), at::zeros({2, 300, 3}))),
            "bilinear sample requires matching x/y coordinate shapes, got [2, 300, 4] and [2, 300, 3]");
  EXPECT_EQ(message(bilinear_sample(input, at::zeros({8, 3, 4}), at::zeros({8, 3, 4}))),
            "bilinear sample batch mismatch: tensor batch 16, coordinate batch 8");
  // Shapes and batches agree, which leaves the empty map as the reason for refusal.
  EXPECT_EQ(message(bilinear_sample(at::zeros({2, 2, 0, 3}), at::zeros({2, 1, 1}), at::zeros({2, 1, 1}))),
            "bilinear sample requires a map of at least one row and one column, got 0 × 3");
  // Indexing drops an axis, and a rank 3 input is refused; only the refusal is pinned, not its
  // wording.
  EXPECT_FALSE(bilinear_sample(input[0], at::zeros({2, 1, 1}), at::zeros({2, 1, 1})));

  // The gather takes maps already flattened to (N, C, h · w), so h and w are passed separately: 9
  // is 3 × 3.
  at::Tensor flat = at::zeros({16, 2, 9});
  EXPECT_EQ(message(gather_nchw_at(flat, at::zeros({2, 300, 4}), at::zeros({2, 300, 3}), 3, 3)),
            "gather_nchw_at requires matching coordinate shapes, got [2, 300, 4] and [2, 300, 3]");
  EXPECT_EQ(message(gather_nchw_at(flat, at::zeros({8, 3, 4}), at::zeros({8, 3, 4}), 3, 3)),
            "gather_nchw_at batch mismatch: tensor batch 16, coordinate batch 8");
  EXPECT_EQ(message(gather_nchw_at(at::zeros({16, 2, 0}), at::zeros({16, 1, 1}), at::zeros({16, 1, 1}), 3, 0)),
            "gather_nchw_at requires a map of at least one row and one column, got 3 × 0");
}

TEST(GatherNchwAt, ZeroOutsideTheMap) {
  at::Tensor map = at::arange(1, 7, at::kFloat).view({1, 1, 6});  // 2 × 3
  // As (row, column) the points are (0, 2), (1, 0), (−1, 0), (2, 1) and (1, 3). The first two read
  // 3 and 4; the others leave the map at the top, the bottom and the right.
  at::Tensor y = at::tensor({0.0f, 1.0f, -1.0f, 2.0f, 1.0f}).view({1, 1, 5});
  at::Tensor x = at::tensor({2.0f, 0.0f, 0.0f, 1.0f, 3.0f}).view({1, 1, 5});
  auto g = gather_nchw_at(map, y, x, 2, 3);
  ASSERT_TRUE(g);
  EXPECT_TRUE(at::equal(*g, at::tensor({3.0f, 4.0f, 0.0f, 0.0f, 0.0f}).view({1, 1, 1, 5})));
}

TEST(BilinearResize, DoublingAndEdges) {
  at::Tensor map = at::randn({2, 3, 4, 5});
  auto up = bilinear_resize(map, 8, 10);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->sizes(), (at::IntArrayRef{2, 3, 8, 10}));
  // Output i reads source coordinate (i + 0.5) · 4 / 8 − 0.5 = 0.5i − 0.25, and the columns, going
  // from 5 to 10, follow the same formula.
  EXPECT_TRUE(at::allclose(*up, grid_sample_pixels(map, (at::arange(8, at::kFloat) * 0.5 - 0.25).view({1, 8, 1}).expand({2, 8, 10}),
                                                   (at::arange(10, at::kFloat) * 0.5 - 0.25).view({1, 1, 10}).expand({2, 8, 10})),
                           1e-5, 1e-6));
  // Rows only: 2i + 1 and 2i + 2 blend rows i and i + 1 by 0.75 / 0.25.
  auto rows = bilinear_resize(map, 8, 5);
  ASSERT_TRUE(rows);
  // For i = 1, output rows 3 and 4 lie at 1.25 and 1.75. The loop covers output rows 1 to 6; the
  // two edge rows come after it.
  for (std::int64_t i = 0; i + 1 < 4; ++i) {
    EXPECT_TRUE(at::allclose(rows->select(2, 2 * i + 1), 0.75 * map.select(2, i) + 0.25 * map.select(2, i + 1), 1e-5, 1e-6));
    EXPECT_TRUE(at::allclose(rows->select(2, 2 * i + 2), 0.25 * map.select(2, i) + 0.75 * map.select(2, i + 1), 1e-5, 1e-6));
  }
  // Output row 0 lies at −0.25 and row 7 at 3.25, so a quarter of the weight falls outside and the
  // edges fade instead of repeating.
  EXPECT_TRUE(at::allclose(rows->select(2, 0), 0.75 * map.select(2, 0), 1e-5, 1e-6));
  EXPECT_TRUE(at::allclose(rows->select(2, 7), 0.75 * map.select(2, 3), 1e-5, 1e-6));
  // A corner loses weight on both axes: 0.75 · 0.75 = 0.5625.
  EXPECT_NEAR((*up)[1][2][0][0].item<float>(), 0.5625f * map[1][2][0][0].item<float>(), 1e-5);
  // A map of one row keeps it whole; the same size is the same tensor.
  at::Tensor line = at::randn({1, 2, 1, 6});
  // By the general formula, output row 0 would lie at 0.5 / 3 − 0.5 = −1/3 and keep only two
  // thirds of the value, so a single row needs its own case.
  auto tall = bilinear_resize(line, 3, 6);
  ASSERT_TRUE(tall);
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_TRUE(at::allclose(tall->select(2, i), line.select(2, 0)));
  // This checks identity, not equal values: the result shares its storage with the input, so
  // writing to one changes the other.
  EXPECT_TRUE(bilinear_resize(map, 4, 5)->is_same(map));
  // Downsizing reads the two rows around each source coordinate, no averaging.
  auto down = bilinear_resize(at::arange(8, at::kFloat).view({1, 1, 8, 1}), 2, 1);
  ASSERT_TRUE(down);
  // The source coordinates are 0.5 · 4 − 0.5 = 1.5 and 1.5 · 4 − 0.5 = 5.5. On a ramp where each
  // row holds its own index, the samples equal the coordinates.
  EXPECT_TRUE(at::allclose(*down, at::tensor({1.5f, 5.5f}).view({1, 1, 2, 1})));
  EXPECT_EQ(message(bilinear_resize(at::zeros({1, 1, 0, 4}), 2, 4)),
            "bilinear resize requires a map of at least one row and one column, got 0 × 4");
}

// The arguments of one attention call. The levels in shapes follow the order in which they are
// laid out in value, and their areas add up to its sequence length.
struct Inputs {
  at::Tensor value, reference, offsets, weights;
  std::vector<SpatialShape> shapes;
};

// With reference_levels 0 the reference has no level axis, with 1 it is shared, and with the
// number of levels each has its own. Two coordinates make a point, four a box.
Inputs random_inputs(std::int64_t b, std::int64_t Q, std::int64_t H, std::int64_t hd, std::int64_t P,
                     std::vector<SpatialShape> shapes, std::int64_t coordinates, std::int64_t reference_levels) {
  std::int64_t S = 0;
  for (const auto& s : shapes) S += s.height * s.width;
  // Has to be read before shapes is moved into the result.
  const auto L = static_cast<std::int64_t>(shapes.size());
  Inputs in;
  in.value = at::randn({b, S, H, hd});
  std::vector<std::int64_t> ref_shape{b, Q};
  if (reference_levels > 0) ref_shape.push_back(reference_levels);
  ref_shape.push_back(coordinates);
  // References stay within 0.1 to 0.9, while the offsets, with a spread of 2, can still push
  // samples over the borders.
  in.reference = at::rand(ref_shape) * 0.8 + 0.1;
  in.offsets = at::randn({b, Q, H, L, P, 2}) * 2;
  // The softmax runs over all L · P samples together, so a head's weights sum to one across the
  // levels, not within each.
  in.weights = at::softmax(at::randn({b, Q, H, L * P}), -1).view({b, Q, H, L, P});
  in.shapes = std::move(shapes);
  return in;
}

TEST(DeformableAttention, WorkedPointAndBoxCases) {
  // Level 8 × 16, point (0.25, 0.5), offset (1, 2): pixel (x 4.5, y 5.5).
  at::Tensor map = at::randn({8, 16, 3});
  // Rows are laid end to end, 8 · 16 = 128 positions, for one head of three channels. The pixel
  // follows from 0.25 · 16 + 1 − 0.5 = 4.5 and 0.5 · 8 + 2 − 0.5 = 5.5.
  at::Tensor value = map.reshape({1, 128, 1, 3});
  const std::vector<SpatialShape> level{{8, 16}};
  at::Tensor offsets = at::tensor({1.0f, 2.0f}).view({1, 1, 1, 1, 1, 2});
  at::Tensor weights = at::ones({1, 1, 1, 1, 1});
  // Both coordinates end in a half, so rows 5 and 6 and columns 4 and 5 weigh a quarter each.
  at::Tensor expected = map.narrow(0, 5, 2).narrow(1, 4, 2).reshape({4, 3}).mean(0);
  // The two references hold the same point without and with a level axis, and must give the same
  // result.
  for (const at::Tensor& reference : {at::tensor({0.25f, 0.5f}).view({1, 1, 2}), at::tensor({0.25f, 0.5f}).view({1, 1, 1, 2})}) {
    auto fused = multi_scale_deformable_attention(value, reference, offsets, weights, level, 1, 0.5);
    auto composed = multi_scale_deformable_attention_composed(value, reference, offsets, weights, level, 1, 0.5);
    ASSERT_TRUE(fused && composed) << message(fused) << message(composed);
    EXPECT_TRUE(at::allclose(fused->view({3}), expected, 1e-5, 1e-6));
    EXPECT_TRUE(at::allclose(composed->view({3}), expected, 1e-5, 1e-6));
  }

  // Level 10 × 20, box (0.5, 0.5, 0.2, 0.4), P 4, offset (2, −1): pixel
  // (x 10.5, y 4.0), the mean of row 4, columns 10 and 11, at every point.
  at::Tensor map2 = at::randn({10, 20, 2});
  // In x, 0.5 + 2 / 4 · 0.2 · 0.5 = 0.55, and 0.55 · 20 − 0.5 = 10.5. In y, 0.5 − 1 / 4 · 0.4 ·
  // 0.5 = 0.45, and 0.45 · 10 − 0.5 = 4.
  at::Tensor box = at::tensor({0.5f, 0.5f, 0.2f, 0.4f}).view({1, 1, 1, 4});
  at::Tensor box_offsets = at::tensor({2.0f, -1.0f}).view({1, 1, 1, 1, 1, 2}).expand({1, 1, 1, 1, 4, 2});
  // Four equal samples at a quarter each add up to one sample.
  at::Tensor quarter = at::full({1, 1, 1, 1, 4}, 0.25f);
  const std::vector<SpatialShape> level2{{10, 20}};
  at::Tensor expected2 = map2[4].narrow(0, 10, 2).mean(0);
  for (bool composed : {false, true}) {
    auto run = composed ? multi_scale_deformable_attention_composed : multi_scale_deformable_attention;
    auto out = run(map2.reshape({1, 200, 1, 2}), box, box_offsets, quarter, level2, 4, 0.5);
    ASSERT_TRUE(out) << message(out);
    EXPECT_TRUE(at::allclose(out->view({2}), expected2, 1e-5, 1e-5)) << composed;
  }
}

TEST(DeformableAttention, GridSamplerOracleOnBothPaths) {
  // The levels take 54 + 15 + 4 + 3 = 76 positions. Their unequal sizes expose a wrong start or
  // swapped sides, and the last has a single row.
  const std::vector<SpatialShape> shapes{{6, 9}, {3, 5}, {2, 2}, {1, 3}};
  struct Case {
    std::int64_t coordinates, reference_levels;
  };
  for (const Case c : {Case{2, 0}, Case{4, 0}, Case{4, 1}, Case{2, 4}, Case{4, 4}}) {
    Inputs in = random_inputs(2, 7, 3, 5, 3, shapes, c.coordinates, c.reference_levels);
    at::Tensor expected = oracle_attention(in.value, in.reference, in.offsets, in.weights, in.shapes, 0.5);
    auto fused = multi_scale_deformable_attention(in.value, in.reference, in.offsets, in.weights, in.shapes, 3, 0.5);
    auto composed =
        multi_scale_deformable_attention_composed(in.value, in.reference, in.offsets, in.weights, in.shapes, 3, 0.5);
    ASSERT_TRUE(fused && composed) << message(fused) << message(composed);
    ASSERT_EQ(fused->sizes(), (at::IntArrayRef{2, 7, 15}));
    EXPECT_TRUE(at::allclose(*fused, expected, 1e-5, 1e-5)) << c.coordinates << "/" << c.reference_levels;
    EXPECT_TRUE(at::allclose(*composed, expected, 1e-5, 1e-5)) << c.coordinates << "/" << c.reference_levels;
    // BF16 values (the composed path): F32 locations, BF16 samples and sums.
    auto half = multi_scale_deformable_attention(in.value.to(at::kBFloat16), in.reference.to(at::kBFloat16),
                                                 in.offsets.to(at::kBFloat16), in.weights.to(at::kBFloat16),
                                                 in.shapes, 3, 0.5);
    ASSERT_TRUE(half) << message(half);
    EXPECT_EQ(half->scalar_type(), at::kBFloat16);
    // The bound is absolute because BF16 rounding adds up over samples and sums, whatever the size
    // of the result.
    EXPECT_LT((half->to(at::kFloat) - expected).abs().max().item<float>(), 0.1f);
  }
  // The same box on every level: (b, Q, 4) and (b, Q, 1, 4) agree.
  Inputs in = random_inputs(1, 4, 2, 3, 3, shapes, 4, 1);
  auto shared = multi_scale_deformable_attention(in.value, in.reference, in.offsets, in.weights, in.shapes, 3, 0.5);
  auto flat = multi_scale_deformable_attention(in.value, in.reference.squeeze(2), in.offsets, in.weights, in.shapes, 3, 0.5);
  ASSERT_TRUE(shared && flat);
  // Exact equality is asked for, since only the shape of the reference differs, not its numbers.
  EXPECT_TRUE(at::equal(*shared, *flat));
}

TEST(DeformableAttention, RefusalsInCheckOrder) {
  // The levels hold 6400 + 1600 + 400 = 8400 positions, the length that the refusals below depart
  // from.
  Inputs ok = random_inputs(1, 3, 2, 4, 4, {{80, 80}, {40, 40}, {20, 20}}, 4, 1);
  // The weights stay those of the valid input, so where other offsets no longer fit them, the
  // expected message has to come first.
  auto call = [&](const at::Tensor& value, const at::Tensor& reference, const at::Tensor& offsets,
                  std::vector<SpatialShape> shapes, std::uint64_t n_points) {
    return message(multi_scale_deformable_attention(value, reference, offsets, ok.weights, shapes, n_points, 0.5));
  };
  // The unchanged input must pass, or the refusals below would prove nothing about what each one
  // alters.
  EXPECT_EQ(call(ok.value, ok.reference, ok.offsets, ok.shapes, 4), "(succeeded)");
  EXPECT_EQ(call(ok.value[0], ok.reference, ok.offsets, ok.shapes, 4),
            "multi-scale deformable attention takes values of rank 4, got rank 3");
  // Offsets before references, references before levels, and so on.
  EXPECT_EQ(call(ok.value, ok.reference.view({3, 4}), at::zeros({1, 300, 8, 3, 4}), {}, 9),
            "unexpected sampling_offsets shape: [1, 300, 8, 3, 4]");
  EXPECT_EQ(call(ok.value, ok.reference.view({3, 4}), ok.offsets, {}, 9), "unexpected reference_points shape: [3, 4]");
  // The point count 9 is wrong too, which puts the level check before the point check.
  EXPECT_EQ(call(ok.value, ok.reference, at::zeros({1, 3, 2, 4, 4, 2}), ok.shapes, 9),
            "sampling levels 4 do not match spatial shapes 3");
  EXPECT_EQ(call(ok.value, ok.reference, ok.offsets, ok.shapes, 3), "sampling point mismatch: tensor has 4, config has 3");
  EXPECT_EQ(call(at::zeros({1, 8401, 2, 4}), ok.reference, ok.offsets, ok.shapes, 4),
            "spatial shapes total 8400 does not match sequence length 8401");
  // 0 + 6400 + 2000 is still 8400, so the total passes and the empty level itself is refused.
  EXPECT_EQ(call(ok.value, ok.reference, ok.offsets, {{0, 5}, {80, 80}, {40, 50}}, 4),
            "feature level 0 is empty: height 0, width 5");
  // No level: with an empty memory the level message, otherwise the total.
  at::Tensor no_level = at::zeros({1, 3, 2, 0, 4, 2});
  // A total of 0 matches the empty memory, which lets the call get as far as the level message.
  EXPECT_EQ(call(at::zeros({1, 0, 2, 4}), ok.reference, no_level, {}, 4),
            "multi-scale deformable attention requires at least one feature level");
  EXPECT_EQ(call(at::zeros({1, 5, 2, 4}), ok.reference, no_level, {}, 4),
            "spatial shapes total 0 does not match sequence length 5");
  // The engine's own errors: a three-coordinate reference, too few per-level references.
  EXPECT_NE(call(ok.value, at::rand({1, 3, 1, 3}), ok.offsets, ok.shapes, 4), "(succeeded)");
  // Two reference levels are neither one shared nor one for each of the three feature levels.
  EXPECT_NE(call(ok.value, at::rand({1, 3, 2, 4}), ok.offsets, ok.shapes, 4), "(succeeded)");
}

}  // namespace
}  // namespace velumi::ml
