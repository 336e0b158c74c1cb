#pragma once
// The YOLOv8 instance-segmentation network of the speech-balloon segmenter:
// a CSP backbone with an SPPF block, a neck that goes up twice and down
// twice, and a head that predicts per anchor a box (distribution-decoded
// sides), class probabilities and mask coefficients, plus mask prototypes
// from the stride-8 level. Members are named after their weight prefixes
// ("model.12" is `m12`); indices 10, 11, 13, 14, 17 and 20 are the weightless
// upsamplings and concatenations of the forward pass.
//
// Channel and repeat counts follow the variant's multiples: W(x) =
// truncate(x · width), R(n) = round(n · depth), P5 = truncate(512 · width ·
// ratio); the head's widths have no floor and no cap: box branches
// max(C3 / 4, 4 · reg_max), class branches max(C3, classes), mask branches
// max(C3 / 4, masks), with C3 = W(256).

#include <array>
#include <cstdint>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/anchor_free_boxes.h"
#include "ml/common/weights/weight_store.h"
#include "ml/speech_bubble_segmentation/blocks.h"
#include "ml/speech_bubble_segmentation/config.h"

namespace velumi::ml {

namespace speech_bubble_segmentation {

// W(x), R(n) and the deepest width P5 of a variant, saturating at 0.
std::int64_t scaled_width(double channels, const Multiples& multiples);
std::int64_t scaled_repeats(double repeats, const Multiples& multiples);
std::int64_t deepest_width(const Multiples& multiples);

// "model.22".
struct SegmentHead {
  std::int64_t num_masks = 0;
  std::array<HeadBranch, 3> cv2;  // boxes: 4 · reg_max per anchor
  std::array<HeadBranch, 3> cv3;  // class logits
  Dfl dfl;
  std::int64_t reg_max = 0;
  std::int64_t no = 0;  // num_classes + 4 · reg_max
  std::array<HeadBranch, 3> cv4;  // mask coefficients
  Proto proto;

  // [box branch, class branch] of level `level`: (1, no, h, w).
  at::Tensor level_forward(const at::Tensor& x, std::size_t level) const;
  // The level's mask coefficients flattened: (b, num_masks, h · w).
  at::Tensor mask_coefficients_forward(const at::Tensor& x, std::size_t level) const;
};

// (b, no, h, w) → (b, no, h · w).
at::Tensor flatten_level(std::int64_t no, const at::Tensor& y);

}  // namespace speech_bubble_segmentation

struct SpeechBubbleSegmentationOutput {
  // (1, 4 + classes + masks, A): per anchor centre x, centre y, width and
  // height in input pixels, the class probabilities, the raw coefficients.
  at::Tensor predictions;
  // (1, masks, H / 4, W / 4).
  at::Tensor prototypes;
};

struct SpeechBubbleSegmentation {
  using Conv = speech_bubble_segmentation::Conv;
  using C2f = speech_bubble_segmentation::C2f;

  Conv m0, m1;
  C2f m2;
  Conv m3;
  C2f m4;
  Conv m5;
  C2f m6;
  Conv m7;
  C2f m8;
  speech_bubble_segmentation::Sppf m9;
  C2f m12, m15;
  Conv m16;
  C2f m18;
  Conv m19;
  C2f m21;
  speech_bubble_segmentation::SegmentHead head;  // "model.22"
  std::int64_t upsample_factor = 2;

  // The first missing or misshapen tensor ends the load with the weight
  // store's error.
  static Result<SpeechBubbleSegmentation> load(const WeightStore& weights,
                                               const speech_bubble_segmentation::Multiples& multiples,
                                               std::uint64_t num_classes, std::uint64_t num_masks,
                                               std::uint64_t num_prototypes, std::uint64_t reg_max);

  // x: (1, 3, H, W), H and W multiples of 32, in the weights' element type.
  // Errors of the tensor engine are returned, never thrown; a batch of more
  // than one image fails at the box decoding.
  Result<SpeechBubbleSegmentationOutput> forward(const at::Tensor& x) const;
};

}  // namespace velumi::ml
