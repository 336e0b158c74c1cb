/*
 * Runs self-attention over the cells of a feature map, wraps it with a small convolutional MLP in
 * residual form, and chains pairs of these into a larger block. Loading derives head counts and
 * widths from the dimension, and the forward pass slices q, k and v by the same numbers. In
 * A2C2f::forward each inner element consumes the previous one's output, and all outputs are kept
 * until cv2 fuses them.
 */
#include "ml/anime_text/area_attention.h"

#include <cassert>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/layers/channels_last.h"
#include "ml/common/layers/chunked_attention.h"

namespace velumi::ml::anime_text {
namespace {

// (B, N, C) rows of positions back to a (B, C, H, W) map.
at::Tensor positions_to_map(const at::Tensor& rows, std::int64_t b, std::int64_t c, std::int64_t h, std::int64_t w) {
  // Row-major rows of C values are already laid out like a channels-last map, so the permute only
  // renames axes; n must equal h · w.
  return map_channels_last_on_cpu(rows.reshape({b, h, w, c}).permute({0, 3, 1, 2}));
}

Result<AreaBlock> load_area_block(const WeightStore& weights, std::int64_t dim, std::int64_t area, double ratio) {
  AreaBlock block;
  AreaAttention& a = block.attn;
  a.area = area;
  // Integer division: a dim of 128 gives 4 heads of 32, while 100 would give 3 heads of 33 and an
  // inner width of 99. Below 32 there are no heads, and the next line then avoids dividing by
  // zero.
  a.heads = dim / 32;
  a.head_dim = a.heads > 0 ? dim / a.heads : 0;
  const std::int64_t all = a.heads * a.head_dim;
  const WeightStore attn = weights.at("attn");
  a.qkv = VELUMI_TRY_VALUE(Conv::load(attn.at("qkv"), dim, 3 * all, 1, 1, false, 1, false));
  a.proj = VELUMI_TRY_VALUE(Conv::load(attn.at("proj"), all, dim, 1, 1, false, 1, false));
  a.pe = VELUMI_TRY_VALUE(Conv::load(attn.at("pe"), all, dim, 7, 1, true, dim, false));
  const std::int64_t hidden = scaled_width(dim, ratio);
  block.mlp0 = VELUMI_TRY_VALUE(Conv::load(weights.at("mlp.0"), dim, hidden, 1));
  block.mlp1 = VELUMI_TRY_VALUE(Conv::load(weights.at("mlp.1"), hidden, dim, 1, 1, false, 1, false));
  return block;
}

}  // namespace

std::pair<at::Tensor, at::Tensor> AreaAttention::attend(const at::Tensor& x) const {
  const std::int64_t b = x.size(0), h = x.size(2), w = x.size(3), n = h * w;
  const std::int64_t c = heads * head_dim;
  // (B, N, 3C): already contiguous when qkv's output is channels-last.
  at::Tensor t = qkv.forward(x).flatten(2).transpose(1, 2).contiguous();
  // With b = 2, area = 4 and a 40 × 40 map, the 2 · 1600 positions become 8 batch entries of 400,
  // so a position attends only within its own run.
  const std::int64_t batches = area > 1 ? b * area : b;
  const std::int64_t per_area = area > 1 ? n / area : n;
  // Each run of n / area positions becomes a batch entry of its own; within a
  // head the channels are q, k, v in turn.
  t = t.reshape({batches, per_area, heads, 3 * head_dim});
  at::Tensor q = t.narrow(3, 0, head_dim).permute({0, 2, 1, 3});  // (B', heads, N', d), read in place
  at::Tensor k = t.narrow(3, head_dim, head_dim).permute({0, 2, 1, 3});
  at::Tensor v = t.narrow(3, 2 * head_dim, head_dim).permute({0, 2, 1, 3});
  // (B', N', heads, d): the areas' runs of positions in order again, each
  // position's heads side by side, as the map's channels want them.
  const at::Tensor o = chunked_attention_by_token(q, k, v);
  // The runs of one image are adjacent batch entries, so a plain reshape joins them again. v must
  // first return to position-before-head order, or the reshape would mix heads with positions.
  return {positions_to_map(o.reshape({b, n, c}), b, c, h, w),
          positions_to_map(v.permute({0, 2, 1, 3}).reshape({b, n, c}), b, c, h, w)};
}

at::Tensor AreaAttention::forward(const at::Tensor& x) const {
  auto [o, v] = attend(x);
  return proj.forward(o.add_(pe.forward(v)));
}

at::Tensor AreaBlock::forward(const at::Tensor& x) const {
  // The sums go into the layers' outputs, not into x, which the caller still needs for its
  // concatenation.
  at::Tensor x1 = attn.forward(x).add_(x);
  return mlp1.forward(mlp0.forward(x1)).add_(x1);
}

Result<A2C2f> A2C2f::load(const WeightStore& weights, std::int64_t c1, std::int64_t c2, std::int64_t n,
                          const A2C2fSettings& s) {
  const std::int64_t c_ = scaled_width(c2, 0.5);
  A2C2f block;
  // Forward tests only whether gamma is present, so without it the block has no outer residual.
  if (s.attention && s.residual) block.gamma = VELUMI_TRY_VALUE(weights.get("gamma", {c2}));
  for (std::int64_t i = 0; i < n; ++i) {
    const WeightStore inner = weights.at(fmt::format("m.{}", i));
    if (s.attention) {
      AreaBlock first = VELUMI_TRY_VALUE(load_area_block(inner.at("0"), c_, s.area, s.mlp_ratio));
      AreaBlock second = VELUMI_TRY_VALUE(load_area_block(inner.at("1"), c_, s.area, s.mlp_ratio));
      block.m.emplace_back(AreaPair{std::move(first), std::move(second)});
    } else {
      block.m.emplace_back(VELUMI_TRY_VALUE(C3k::load(inner, c_, c_, {.groups = 1, .expansion = 0.5, .kernel = 3,
                                                                      .shortcut = true})));
    }
  }
  block.cv1 = VELUMI_TRY_VALUE(Conv::load(weights.at("cv1"), c1, c_, 1));
  // cv1's output and the n inner outputs are each c_ wide: c2 = 256 with n = 2 gives 3 · 128 = 384
  // input channels.
  block.cv2 = VELUMI_TRY_VALUE(Conv::load(weights.at("cv2"), (1 + n) * c_, c2, 1));
  if (block.gamma) *block.gamma = block.gamma->view({1, c2, 1, 1});
  return block;
}

at::Tensor A2C2f::forward(const at::Tensor& x) const {
  std::vector<at::Tensor> parts{cv1.forward(x)};
  parts.reserve(1 + m.size());
  for (const auto& inner : m) {
    assert(!parts.empty() && "a2c2f output");
    if (const auto* pair = std::get_if<AreaPair>(&inner))
      parts.push_back(pair->second.forward(pair->first.forward(parts.back())));
    else
      parts.push_back(std::get<C3k>(inner).forward(parts.back()));
  }
  at::Tensor y = cv2.forward(at::cat(parts, 1));
  // The residual needs x and y of one shape, so a block with gamma must have c1 = c2.
  return gamma ? y.mul_(*gamma).add_(x) : y;
}

}  // namespace velumi::ml::anime_text
