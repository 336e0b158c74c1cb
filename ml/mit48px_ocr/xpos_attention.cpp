/*
 * Computes multi-head attention whose positions enter through a rotation and scaling of queries
 * and keys. Keys and values are projected and split into heads once; attend then projects the
 * queries, places them at their offset, and forms softmax weights and the output. Queries are
 * scaled up and keys by the reciprocal, so the two factors combine into one that depends on the
 * difference of their positions. The rotation works on neighbouring columns, so the tables, the
 * pair rotation and the head width must agree on that layout.
 */
#include "ml/mit48px_ocr/xpos_attention.h"

#include <limits>

#include <ATen/ATen.h>

#include "ml/support/tensor_call.h"

namespace velumi::ml::mit48px_ocr {
namespace {

// −ln 10000 rounded to single precision.
constexpr double kNegLnTenThousand = -9.21034049987793;

// (B, L, 320) → (B·4, L, 80).
at::Tensor split_heads(const at::Tensor& x) {
  const std::int64_t b = x.size(0), l = x.size(1);
  // The transpose must come before the merge; otherwise rows of different heads would be mixed
  // within one batch entry.
  return x.reshape({b, l, kHeads, kHeadWidth}).transpose(1, 2).reshape({b * kHeads, l, kHeadWidth});
}

}  // namespace

at::Tensor rotate_pairs(const at::Tensor& x) {
  // The last axis must be even. For example, (1, 2, 3, 4) becomes (−2, 1, −4, 3).
  at::Tensor pairs = x.unflatten(-1, {x.size(-1) / 2, 2});
  return at::stack({-pairs.select(-1, 1), pairs.select(-1, 0)}, -1).flatten(-2);
}

at::Tensor interleave_twice(const at::Tensor& table) {
  // A table row (a, b) becomes (a, a, b, b), matching the neighbouring columns that form a pair.
  return table.unsqueeze(-1).expand({table.size(0), table.size(1), 2}).reshape({table.size(0), table.size(1) * 2});
}

at::Tensor apply_xpos_rotation(const at::Tensor& x, const at::Tensor& sin, const at::Tensor& cos,
                               const at::Tensor& scale) {
  // Sine and cosine share one scale, so each pair is turned by its angle and stretched by that
  // factor. The added first axis lets one table serve all batch rows.
  at::Tensor s = interleave_twice(sin * scale).unsqueeze(0);
  at::Tensor c = interleave_twice(cos * scale).unsqueeze(0);
  return x * c + rotate_pairs(x) * s;
}

at::Tensor Xpos::apply(const at::Tensor& x, std::int64_t offset, bool downscale) const {
  const std::int64_t length = x.size(1);
  if (length == 0) return x;
  // With offset 3 and one row, the total is 4: the scale exponents run from −2 to 1 and the angle
  // rows from 0 to 3. The single row takes exponent position 1 and angle row 3.
  const std::int64_t total = offset + length;
  const std::int64_t half_width = x.size(2) / 2;
  const auto f32 = x.options().dtype(at::kFloat);

  at::Tensor rows = at::arange(total, f32);
  at::Tensor positions = rows - static_cast<double>(total / 2);
  // The reciprocal is rounded to single precision before widening, so replacing it with a double
  // division would change the results slightly.
  at::Tensor u = positions * static_cast<double>(1.0f / static_cast<float>(scale_base));
  // Computes scale^u as exp(u · ln scale), an outer product of shape (T, D/2). It requires
  // positive scales, one for each feature pair.
  at::Tensor z = at::exp(u.unsqueeze(1) * scale.to(at::kFloat).log().unsqueeze(0));

  const double step = kNegLnTenThousand / static_cast<double>(half_width);
  // Pair j turns by 10000^(−j / half_width) per row: with 40 pairs, j = 0 gives 1 and j = 20 gives
  // 0.01.
  at::Tensor theta = at::exp(at::arange(half_width, f32) * step);
  at::Tensor angles = rows.unsqueeze(1) * theta.unsqueeze(0);
  at::Tensor sin = at::sin(angles), cos = at::cos(angles);
  if (total > length) {
    z = z.narrow(0, total - length, length);
    sin = sin.narrow(0, total - length, length);
    cos = cos.narrow(0, total - length, length);
  }
  if (downscale) z = at::reciprocal(z);
  if (x.scalar_type() == at::kFloat) return apply_xpos_rotation(x, sin, cos, z);
  return apply_xpos_rotation(x.to(at::kFloat), sin, cos, z).to(x.scalar_type());
}

Result<XposAttention> XposAttention::load(const WeightStore& weights) {
  XposAttention attention;
  attention.k_proj = VELUMI_TRY_VALUE(load_linear(kModelWidth, kModelWidth, weights.at("k_proj")));
  attention.v_proj = VELUMI_TRY_VALUE(load_linear(kModelWidth, kModelWidth, weights.at("v_proj")));
  attention.q_proj = VELUMI_TRY_VALUE(load_linear(kModelWidth, kModelWidth, weights.at("q_proj")));
  attention.out_proj = VELUMI_TRY_VALUE(load_linear(kModelWidth, kModelWidth, weights.at("out_proj")));
  attention.xpos.scale = VELUMI_TRY_VALUE(weights.at("xpos").get("scale", {kHeadWidth / 2}));
  return attention;
}

AttentionKeys XposAttention::project_keys(const at::Tensor& key, const at::Tensor& value) const {
  // Only keys carry positions; the values are split into heads but not rotated.
  at::Tensor keys = xpos.apply(split_heads(k_proj.forward(key)), 0, /*downscale=*/true);
  return {std::move(keys), split_heads(v_proj.forward(value))};
}

Result<at::Tensor> XposAttention::attend(const at::Tensor& query, const AttentionKeys& keys,
                                         const std::optional<at::Tensor>& mask, std::int64_t offset) const {
  const std::int64_t width = query.size(-1);
  if (width != kHeads * kHeadWidth) return fail("unexpected attention dim: {}", width);
  return tensor_try([&] {
    const std::int64_t batch = query.size(0), lq = query.size(1), lk = keys.keys.size(1);
    at::Tensor q = xpos.apply(split_heads(q_proj.forward(query) * kScaling), offset, /*downscale=*/false);
    at::Tensor w = at::bmm(q, keys.keys.transpose(1, 2));
    if (mask) {
      // The mask gains head and query axes of size 1 and broadcasts over both. Each batch row must
      // leave at least one key unmasked, as a softmax over nothing but −∞ yields NaN.
      at::Tensor excluded = mask->ne(0).view({batch, 1, 1, lk});
      w = w.view({batch, kHeads, lq, lk}).masked_fill(excluded, -std::numeric_limits<float>::infinity());
      w = w.view({batch * kHeads, lq, lk});
    }
    // The softmax runs in single precision even for narrower types, then returns to the type of
    // the weights.
    w = w.scalar_type() == at::kFloat ? at::softmax(w, -1) : at::softmax(w.to(at::kFloat), -1).to(w.scalar_type());
    at::Tensor out = at::bmm(w, keys.values);
    // Undoes split_heads. The transposed tensor is no longer contiguous, so the last step needs
    // reshape, not view.
    out = out.view({batch, kHeads, lq, kHeadWidth}).transpose(1, 2).reshape({batch, lq, width});
    return out_proj.forward(out);
  });
}

Result<at::Tensor> XposAttention::forward(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                          const std::optional<at::Tensor>& mask, std::int64_t offset) const {
  const std::int64_t width = query.size(-1);
  // Checked here as well as in attend, so that a wrong width is reported before any key is
  // projected.
  if (width != kHeads * kHeadWidth) return fail("unexpected attention dim: {}", width);
  auto keys = VELUMI_TRY_VALUE(tensor_try([&] { return project_keys(key, value); }));
  return attend(query, keys, mask, offset);
}

}  // namespace velumi::ml::mit48px_ocr
