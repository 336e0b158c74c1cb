/*
 * Assembles the detector from its weights and turns an image tensor into boxes and class
 * probabilities for each anchor. The backbone halves the resolution five times and keeps three
 * maps for later; the neck merges these upwards and then downwards into maps at strides 8, 16 and
 * 32. The head runs on each map, and its flattened outputs are joined and decoded together. Level
 * order and the split between box and class channels are shared conventions, so the loader, the
 * head and the decoding must change together.
 */
#include "ml/anime_text/network.h"

#include <algorithm>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/layers/channels_last.h"
#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml {
namespace anime_text {
namespace {

// In the order p3, p4, p5. A 640 × 640 input gives 80 × 80, 40 × 40 and 20 × 20 cells, 8400
// anchors in total.
constexpr std::array<double, 3> kLevelStrides = {8.0, 16.0, 32.0};

Result<Conv2d> load_plain_conv(const WeightStore& weights, std::int64_t in, std::int64_t out) {
  return kernel_channels_last_on_cpu(VELUMI_TRY_VALUE(load_conv2d(in, out, 1, ConvSettings{}, weights)));
}

}  // namespace

// The output has 4 · 16 = 64 channels: 16 distribution bins for each of the four box sides, left
// undecoded until all levels are joined.
Result<BoxBranch> load_box_branch(const WeightStore& weights, std::int64_t in, std::int64_t c2) {
  BoxBranch b;
  b.first = VELUMI_TRY_VALUE(Conv::load(weights.at("0"), in, c2, 3));
  b.second = VELUMI_TRY_VALUE(Conv::load(weights.at("1"), c2, c2, 3));
  b.out = VELUMI_TRY_VALUE(load_plain_conv(weights.at("2"), c2, 4 * kRegMax));
  return b;
}

Result<ClassBranch> load_class_branch(const WeightStore& weights, std::int64_t in, std::int64_t c3,
                                      std::int64_t num_classes) {
  ClassBranch b;
  // One group per channel filters each channel spatially on its own; the pointwise block after it
  // mixes the channels and changes the width.
  b.depthwise0 = VELUMI_TRY_VALUE(Conv::load(weights.at("0.0"), in, in, 3, 1, false, in));
  b.pointwise0 = VELUMI_TRY_VALUE(Conv::load(weights.at("0.1"), in, c3, 1));
  b.depthwise1 = VELUMI_TRY_VALUE(Conv::load(weights.at("1.0"), c3, c3, 3, 1, false, c3));
  b.pointwise1 = VELUMI_TRY_VALUE(Conv::load(weights.at("1.1"), c3, c3, 1));
  b.out = VELUMI_TRY_VALUE(load_plain_conv(weights.at("2"), c3, num_classes));
  return b;
}

at::Tensor box_branch_forward(const BoxBranch& b, const at::Tensor& x) {
  return b.out.forward(b.second.forward(b.first.forward(x)));
}

at::Tensor class_branch_forward(const ClassBranch& b, const at::Tensor& x) {
  at::Tensor y = b.pointwise0.forward(b.depthwise0.forward(x));
  return b.out.forward(b.pointwise1.forward(b.depthwise1.forward(y)));
}

at::Tensor flatten_level(std::int64_t no, const at::Tensor& level) {
  const std::int64_t b = level.size(0);
  // The cell count comes from the element total: (1, 65, 80, 80) holds 416000 values, and 416000 /
  // 65 = 6400. Both b and no must be nonzero.
  return level.reshape({b, no, level.numel() / (b * no)});
}

Result<DetectHead> DetectHead::load(const WeightStore& weights, const std::array<std::int64_t, 3>& widths,
                                    std::int64_t num_classes) {
  // The first level's width sets c2 and c3 for all three levels. A width of 256 with one class
  // gives c2 = max(64, 64) = 64 and c3 = max(256, 1) = 256.
  const std::int64_t c2 = std::max<std::int64_t>(widths[0] / 4, 64);
  const std::int64_t c3 = std::max<std::int64_t>(widths[0], std::min<std::int64_t>(num_classes, 100));
  DetectHead head;
  head.dfl = VELUMI_TRY_VALUE(load_dfl(weights, kRegMax));
  for (std::size_t i = 0; i < 3; ++i)
    head.cv2[i] = VELUMI_TRY_VALUE(load_box_branch(weights.at(fmt::format("cv2.{}", i)), widths[i], c2));
  for (std::size_t i = 0; i < 3; ++i)
    head.cv3[i] = VELUMI_TRY_VALUE(load_class_branch(weights.at(fmt::format("cv3.{}", i)), widths[i], c3, num_classes));
  head.reg_max = kRegMax;
  // One class gives 1 + 64 = 65 channels per cell.
  head.no = num_classes + 4 * kRegMax;
  return head;
}

at::Tensor DetectHead::level_forward(const at::Tensor& x, std::size_t level) const {
  // Box channels come first; AnimeTextYolo::forward splits the joined tensor at 4 · reg_max on
  // that basis.
  return at::cat({box_branch_forward(cv2[level], x), class_branch_forward(cv3[level], x)}, 1);
}

}  // namespace anime_text

Result<AnimeTextYolo> AnimeTextYolo::load(const WeightStore& weights, AnimeTextYoloSize size,
                                          std::uint64_t num_classes) {
  using namespace anime_text;
  const AnimeTextYoloDims d = anime_text_dims(size);
  const auto c64 = static_cast<std::int64_t>(d.c64), c128 = static_cast<std::int64_t>(d.c128);
  const auto c256 = static_cast<std::int64_t>(d.c256), c512 = static_cast<std::int64_t>(d.c512);
  const auto cap = static_cast<std::int64_t>(d.cap);
  const auto nb = static_cast<std::int64_t>(d.backbone_c3k2_repeats);
  const auto na = static_cast<std::int64_t>(d.backbone_a2c2f_repeats);
  const auto nh = static_cast<std::int64_t>(d.neck_repeats);
  auto layer = [&](int index) { return weights.at("model").at(std::to_string(index)); };
  const C3k2Settings backbone_csp{.expansion = 0.25, .groups = 1, .c3k = d.backbone_c3k, .shortcut = true};
  // With attention off, the area and the MLP ratio are not used, and no gamma is read.
  const A2C2fSettings neck{.attention = false, .area = 1, .residual = false, .mlp_ratio = 2.0};

  AnimeTextYolo net;
  net.size = size;
  net.m0 = VELUMI_TRY_VALUE(Conv::load(layer(0), 3, c64, 3, 2));
  net.m1 = VELUMI_TRY_VALUE(Conv::load(layer(1), c64, c128, 3, 2));
  net.m2 = VELUMI_TRY_VALUE(C3k2::load(layer(2), c128, c256, nb, backbone_csp));
  net.m3 = VELUMI_TRY_VALUE(Conv::load(layer(3), c256, c256, 3, 2));
  net.m4 = VELUMI_TRY_VALUE(C3k2::load(layer(4), c256, c512, nb, backbone_csp));
  net.m5 = VELUMI_TRY_VALUE(Conv::load(layer(5), c512, c512, 3, 2));
  // At a 640 × 640 input this map has 1600 positions, cut into four runs of 400. The map of m8 has
  // just 400, so it attends over all of them at once.
  net.m6 = VELUMI_TRY_VALUE(A2C2f::load(layer(6), c512, c512, na,
                                        {.attention = true, .area = 4, .residual = d.residual,
                                         .mlp_ratio = d.mlp_ratio}));
  net.m7 = VELUMI_TRY_VALUE(Conv::load(layer(7), c512, cap, 3, 2));
  net.m8 = VELUMI_TRY_VALUE(A2C2f::load(layer(8), cap, cap, na,
                                        {.attention = true, .area = 1, .residual = d.residual,
                                         .mlp_ratio = d.mlp_ratio}));

  // The input widths from here on are sums over the concatenations in forward: here the upsampled
  // x8 (cap) and x6 (c512).
  net.m11 = VELUMI_TRY_VALUE(A2C2f::load(layer(11), cap + c512, c512, nh, neck));
  net.m14 = VELUMI_TRY_VALUE(A2C2f::load(layer(14), 2 * c512, c256, nh, neck));
  net.m15 = VELUMI_TRY_VALUE(Conv::load(layer(15), c256, c256, 3, 2));
  net.m17 = VELUMI_TRY_VALUE(A2C2f::load(layer(17), c256 + c512, c512, nh, neck));
  net.m18 = VELUMI_TRY_VALUE(Conv::load(layer(18), c512, c512, 3, 2));
  net.m20 = VELUMI_TRY_VALUE(C3k2::load(layer(20), c512 + cap, cap, nh,
                                        {.expansion = 0.5, .groups = 1, .c3k = true, .shortcut = true}));

  // The widths must follow the order p3, p4, p5 in which forward passes the levels.
  net.head = VELUMI_TRY_VALUE(DetectHead::load(layer(21), {c256, c512, cap}, static_cast<std::int64_t>(num_classes)));
  net.upsample_factor = 2;
  return net;
}

Result<at::Tensor> AnimeTextYolo::forward(const at::Tensor& input) const {
  using namespace anime_text;
  return tensor_try([&] {
    auto up = [&](const at::Tensor& t) {
      // Doubling matches the skip map only if no halving rounded up. A height of 650 shrinks to 41
      // and then 21, and 42 rows cannot be concatenated with 41.
      return at::upsample_nearest2d(t, {t.size(2) * upsample_factor, t.size(3) * upsample_factor});
    };
    // Backbone.
    at::Tensor x = map_channels_last_on_cpu(input);
    x = m0.forward(x);
    trace(x, "model", 0);
    x = m1.forward(x);
    trace(x, "model", 1);
    x = m2.forward(x);
    trace(x, "model", 2);
    x = m3.forward(x);
    trace(x, "model", 3);
    throw_if_cancelled();
    // x4, x6 and x8 get names of their own because the neck reads them again; the other backbone
    // maps are overwritten in x.
    at::Tensor x4 = m4.forward(x);
    trace(x4, "model", 4);
    x = m5.forward(x4);
    trace(x, "model", 5);
    at::Tensor x6 = m6.forward(x);
    trace(x6, "model", 6);
    throw_if_cancelled();
    x = m7.forward(x6);
    trace(x, "model", 7);
    at::Tensor x8 = m8.forward(x);
    trace(x8, "model", 8);
    x.reset();

    // Neck: up to stride 8, then back down to stride 32.
    throw_if_cancelled();
    at::Tensor x11 = m11.forward(at::cat({up(x8), x6}, 1));
    // Each skip map is released after its last use, which lowers peak memory before the larger
    // stride-8 map is computed. x8 has to stay until p5.
    x6.reset();
    trace(x11, "model", 11);
    at::Tensor p3 = m14.forward(at::cat({up(x11), x4}, 1));
    x4.reset();
    trace(p3, "model", 14);
    at::Tensor p4 = m17.forward(at::cat({m15.forward(p3), x11}, 1));
    x11.reset();
    trace(p4, "model", 17);
    at::Tensor p5 = m20.forward(at::cat({m18.forward(p4), x8}, 1));
    x8.reset();
    trace(p5, "model", 20);

    // Head.
    throw_if_cancelled();
    const std::array<at::Tensor, 3> levels = {p3, p4, p5};
    std::array<at::Tensor, 3> outputs, flat;
    for (std::size_t i = 0; i < 3; ++i) {
      outputs[i] = head.level_forward(levels[i], i);
      flat[i] = flatten_level(head.no, outputs[i]);
    }
    // Anchors need the height and width of the unflattened outputs, and their level order must
    // match the concatenation below. The offset 0.5 puts a point at the cell's centre: the first
    // one at stride 8 lies at 0.5 · 8 = 4 pixels.
    const AnchorPoints anchors = make_anchors(outputs, kLevelStrides, 0.5);
    at::Tensor y = at::cat(flat, 2);
    const std::int64_t box_rows = 4 * head.reg_max;
    at::Tensor distances = head.dfl.forward(y.narrow(1, 0, box_rows));
    // Distances are in cells until the strides scale them. A point at x = 10.5 with 2 to the left
    // and 3 to the right spans 8.5 to 13.5: centre 11 and width 5, at stride 8 centre 88 and width
    // 40 pixels.
    at::Tensor boxes = dist2bbox(distances, anchors.points).mul_(anchors.strides);
    // The sigmoid scores each class independently, so scores need not sum to 1. With one class,
    // row 64 is the only score row and the result has 5 rows.
    at::Tensor predictions = at::cat({boxes, at::sigmoid(y.narrow(1, box_rows, head.no - box_rows))}, 1);
    trace(predictions, "predictions");
    return predictions;
  });
}

}  // namespace velumi::ml
