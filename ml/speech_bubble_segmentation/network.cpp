/*
 * Builds a YOLOv8 segmentation network from a weight store and runs it on one image. The loader
 * derives each layer's channel and repeat counts from the variant's multiples, and those counts
 * must agree with the concatenations of the forward pass. That pass keeps three backbone maps at
 * strides 8, 16 and 32, mixes them in the neck and hands the results to the head, which joins box,
 * class scores and mask coefficients into one column per anchor. The level order, finest first, is
 * shared by strides, head branches and concatenations, so it can only change in all of them
 * together.
 */
#include "ml/speech_bubble_segmentation/network.h"

#include <algorithm>
#include <cmath>

#include <ATen/ATen.h>

#include "ml/common/layers/channels_last.h"
#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml {
namespace speech_bubble_segmentation {
namespace {

// The test `v > 0` is also false for NaN, so NaN and negative products become 0 before the cast.
std::int64_t saturating_int(double v) { return v > 0 ? static_cast<std::int64_t>(v) : 0; }

// Input pixels per grid cell of the three levels, in the order of `levels` in forward.
constexpr std::array<double, 3> kStrides = {8.0, 16.0, 32.0};

}  // namespace

// With width 0.75, 64 channels become 48, 256 become 192 and 768 become 576.
std::int64_t scaled_width(double channels, const Multiples& multiples) {
  return saturating_int(std::trunc(channels * multiples.width));
}

std::int64_t scaled_repeats(double repeats, const Multiples& multiples) {
  return saturating_int(std::round(repeats * multiples.depth));
}

// For "m" this is 512 · 0.75 · 1.5 = 576.
std::int64_t deepest_width(const Multiples& multiples) {
  return saturating_int(std::trunc(512.0 * multiples.width * multiples.ratio));
}

// Boxes come before classes along the channel axis; forward splits the joined tensor at row 4 ·
// reg_max and relies on this order.
at::Tensor SegmentHead::level_forward(const at::Tensor& x, std::size_t level) const {
  return at::cat({cv2[level].forward(x), cv3[level].forward(x)}, 1);
}

// Cells are flattened row by row as in flatten_level, so a column here belongs to the same anchor
// as that column of the box and class rows.
at::Tensor SegmentHead::mask_coefficients_forward(const at::Tensor& x, std::size_t level) const {
  return cv4[level].forward(x).reshape({x.size(0), num_masks, x.size(2) * x.size(3)});
}

at::Tensor flatten_level(std::int64_t no, const at::Tensor& y) {
  const std::int64_t b = y.size(0);
  return y.reshape({b, no, y.numel() / (b * no)});
}

}  // namespace speech_bubble_segmentation

Result<SpeechBubbleSegmentation> SpeechBubbleSegmentation::load(const WeightStore& weights,
                                                                const speech_bubble_segmentation::Multiples& multiples,
                                                                std::uint64_t num_classes, std::uint64_t num_masks,
                                                                std::uint64_t num_prototypes, std::uint64_t reg_max) {
  using namespace speech_bubble_segmentation;
  auto block = [&](int index) { return weights.at("model").at(std::to_string(index)); };
  auto w = [&](double channels) { return scaled_width(channels, multiples); };
  auto r = [&](double repeats) { return scaled_repeats(repeats, multiples); };
  const std::int64_t p5 = deepest_width(multiples);
  // Input width of the two blocks that read the deepest map beside a w(512) map: for "m", 384 ·
  // 2.5 = 960 = 576 + 384.
  const std::int64_t wide_neck = saturating_int(std::trunc(512.0 * multiples.width * (multiples.ratio + 1.0)));

  SpeechBubbleSegmentation net;
  net.m0 = VELUMI_TRY_VALUE(load_conv(block(0), 3, w(64), 3, 2, 1));
  net.m1 = VELUMI_TRY_VALUE(load_conv(block(1), w(64), w(128), 3, 2, 1));
  net.m2 = VELUMI_TRY_VALUE(load_c2f(block(2), w(128), w(128), r(3), true));
  net.m3 = VELUMI_TRY_VALUE(load_conv(block(3), w(128), w(256), 3, 2, 1));
  net.m4 = VELUMI_TRY_VALUE(load_c2f(block(4), w(256), w(256), r(6), true));
  net.m5 = VELUMI_TRY_VALUE(load_conv(block(5), w(256), w(512), 3, 2, 1));
  net.m6 = VELUMI_TRY_VALUE(load_c2f(block(6), w(512), w(512), r(6), true));
  net.m7 = VELUMI_TRY_VALUE(load_conv(block(7), w(512), p5, 3, 2, 1));
  net.m8 = VELUMI_TRY_VALUE(load_c2f(block(8), p5, p5, r(3), true));
  net.m9 = VELUMI_TRY_VALUE(load_sppf(block(9), p5, p5));

  net.m12 = VELUMI_TRY_VALUE(load_c2f(block(12), wide_neck, w(512), r(3), false));
  // w(768) is the sum of w(512) and w(256), the two maps concatenated before blocks 15 and 18: 576
  // = 384 + 192 for "m".
  net.m15 = VELUMI_TRY_VALUE(load_c2f(block(15), w(768), w(256), r(3), false));
  net.m16 = VELUMI_TRY_VALUE(load_conv(block(16), w(256), w(256), 3, 2, 1));
  net.m18 = VELUMI_TRY_VALUE(load_c2f(block(18), w(768), w(512), r(3), false));
  net.m19 = VELUMI_TRY_VALUE(load_conv(block(19), w(512), w(512), 3, 2, 1));
  net.m21 = VELUMI_TRY_VALUE(load_c2f(block(21), wide_neck, p5, r(3), false));

  const WeightStore head = block(22);
  const auto classes = static_cast<std::int64_t>(num_classes), masks = static_cast<std::int64_t>(num_masks);
  const auto bins = static_cast<std::int64_t>(reg_max), prototypes = static_cast<std::int64_t>(num_prototypes);
  const std::array<std::int64_t, 3> levels = {w(256), w(512), p5};
  const std::int64_t c3 = levels[0];
  // With C3 = 192 and 16 bins, this is max(48, 64) = 64.
  const std::int64_t box_width = std::max(c3 / 4, 4 * bins);
  const std::int64_t class_width = std::max(c3, classes);
  const std::int64_t mask_width = std::max(c3 / 4, masks);
  SegmentHead& h = net.head;
  h.num_masks = masks;
  h.reg_max = bins;
  // Rows per anchor before decoding; one class and 16 bins give 1 + 64 = 65.
  h.no = classes + 4 * bins;
  h.dfl = VELUMI_TRY_VALUE(load_dfl(head, bins));
  for (std::size_t i = 0; i < 3; ++i)
    h.cv2[i] = VELUMI_TRY_VALUE(load_box_branch(head.at(fmt::format("cv2.{}", i)), box_width, bins, levels[i]));
  for (std::size_t i = 0; i < 3; ++i)
    h.cv3[i] = VELUMI_TRY_VALUE(load_head_branch(head.at(fmt::format("cv3.{}", i)), class_width, classes, levels[i]));
  // Takes C3 input channels because the prototypes are computed from the stride-8 map `o3`.
  h.proto = VELUMI_TRY_VALUE(load_proto(head.at("proto"), c3, prototypes, masks));
  for (std::size_t i = 0; i < 3; ++i)
    h.cv4[i] = VELUMI_TRY_VALUE(load_head_branch(head.at(fmt::format("cv4.{}", i)), mask_width, masks, levels[i]));
  net.upsample_factor = 2;
  return net;
}

Result<SpeechBubbleSegmentationOutput> SpeechBubbleSegmentation::forward(const at::Tensor& x) const {
  using namespace speech_bubble_segmentation;
  return tensor_call("failed to run the speech bubble segmentation network", [&] {
    auto up = [&](const at::Tensor& t) {
      // Doubling must reproduce the next finer map's size exactly, or the concatenation fails. A
      // 640 × 640 input gives maps of 80, 40 and 20 cells a side; a side that is no multiple of 32
      // can round differently on the way down.
      return at::upsample_nearest2d(t, {t.size(2) * upsample_factor, t.size(3) * upsample_factor});
    };
    // Backbone, channels-last on the CPU from the input on.
    at::Tensor x0 = m0.forward(map_channels_last_on_cpu(x));
    at::Tensor x1 = m1.forward(x0);
    // Each intermediate is released once its last reader has run, to keep peak memory low. Only
    // `b3`, `b4` and `b5` live on, since the neck reads them again.
    x0.reset();
    at::Tensor x2 = m2.forward(x1);
    x1.reset();
    at::Tensor x3 = m3.forward(x2);
    x2.reset();
    at::Tensor b3 = m4.forward(x3);
    x3.reset();
    throw_if_cancelled();
    at::Tensor x5 = m5.forward(b3);
    at::Tensor b4 = m6.forward(x5);
    x5.reset();
    throw_if_cancelled();
    at::Tensor x7 = m7.forward(b4);
    at::Tensor x8 = m8.forward(x7);
    x7.reset();
    at::Tensor b5 = m9.forward(x8);
    x8.reset();
    trace(b3, "model", 4);
    trace(b4, "model", 6);
    trace(b5, "model", 9);

    // Neck: down to stride 8, then back up to stride 32.
    throw_if_cancelled();
    at::Tensor n4 = m12.forward(at::cat({up(b5), b4}, 1));
    b4.reset();
    at::Tensor o3 = m15.forward(at::cat({up(n4), b3}, 1));
    b3.reset();
    // Block 16 halves `o3` from stride 8 to 16, so that it matches `n4` cell for cell.
    at::Tensor o4 = m18.forward(at::cat({m16.forward(o3), n4}, 1));
    n4.reset();
    at::Tensor o5 = m21.forward(at::cat({m19.forward(o4), b5}, 1));
    b5.reset();
    trace(o3, "model", 15);
    trace(o4, "model", 18);
    trace(o5, "model", 21);

    // Detection head.
    throw_if_cancelled();
    const std::array<at::Tensor, 3> levels = {o3, o4, o5};
    std::array<at::Tensor, 3> outputs, flat, coefficients;
    for (std::size_t i = 0; i < 3; ++i) {
      outputs[i] = head.level_forward(levels[i], i);
      flat[i] = flatten_level(head.no, outputs[i]);
      coefficients[i] = head.mask_coefficients_forward(levels[i], i);
    }
    // Takes the unflattened maps, which still have their grid height and width. A 640 × 640 input
    // has 6400 + 1600 + 400 = 8400 anchors.
    const AnchorPoints anchors = make_anchors(outputs, kStrides, 0.5);
    at::Tensor y = at::cat(flat, 2);
    const std::int64_t box_rows = 4 * head.reg_max;
    at::Tensor distances = head.dfl.forward(y.narrow(1, 0, box_rows));
    // The decoded box is in grid cells until the strides turn it into input pixels.
    at::Tensor boxes = dist2bbox(distances, anchors.points).mul_(anchors.strides);
    at::Tensor scores = at::sigmoid(y.narrow(1, box_rows, head.no - box_rows));
    // decode_detections reads this row order: 4 box values, the classes, then the masks. The
    // coefficients stay raw because the sigmoid applies only to their product with the prototypes.
    at::Tensor predictions = at::cat({boxes, scores, at::cat(coefficients, 2)}, 1);
    trace(predictions, "predictions");

    at::Tensor prototypes = head.proto.forward(o3);
    trace(prototypes, "prototypes");
    return SpeechBubbleSegmentationOutput{std::move(predictions), std::move(prototypes)};
  });
}

}  // namespace velumi::ml
