#pragma once
// The 48-pixel line recogniser's network, `Mit48pxModel`: the backbone turns
// a batch of strips into one sequence of 320-wide vectors per line, the
// encoder layers refine it into the memory, and the decoder produces one
// token at a time for every hypothesis of the beam search, ranked by the
// character head; four colour heads read the chosen hypothesis's outputs.
//
// Weights at the root of "model.safetensors": "backbone.*", "encoders.i.*",
// "decoders.i.*", "embd", "pred1.0", "pred", "color_pred1.0",
// "color_pred_fg", "color_pred_bg", "color_pred_fg_ind", "color_pred_bg_ind".
// Immutable once loaded; several calls may run at once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/layers/linear.h"
#include "ml/common/weights/dtype.h"
#include "ml/common/weights/weight_store.h"
#include "ml/mit48px_ocr/backbone.h"
#include "ml/mit48px_ocr/beam_search.h"
#include "ml/mit48px_ocr/config.h"
#include "ml/mit48px_ocr/transformer_layers.h"

namespace velumi::ml::mit48px_ocr {

// What every decoder step reads of the encoded batch.
struct EncodedLines {
  at::Tensor memory;  // (N, W′, E): the last encoder layer's output
  at::Tensor mask;    // (N, W′) u8: 1 at positions beyond a line's content
  // Per decoder layer, the memory projected once into the keys and values of
  // its cross-attention, (N·4, W′, 80) each.
  std::vector<AttentionKeys> cross;
};

// Row i: positions from (widths[i] + 3) / 4 + 2 on are 1, the others 0.
std::vector<std::uint8_t> padding_mask_values(std::span<const std::uint32_t> widths, std::size_t positions);

struct Mit48pxModel {
  ComputeDevice device = ComputeDevice::cpu();
  DType dtype = DType::f32;
  Mit48pxConfig config;
  Backbone backbone;
  std::vector<EncoderLayer> encoders;
  std::vector<DecoderLayer> decoders;
  at::Tensor embd;  // (V, E)
  Linear pred1;     // E → E
  Linear pred;      // E → V
  Linear color_pred1;        // E → 64
  Linear color_pred_fg;      // 64 → 3
  Linear color_pred_bg;      // 64 → 3
  Linear color_pred_fg_ind;  // 64 → 2
  Linear color_pred_bg_ind;  // 64 → 2

  // The store's errors are returned unchanged; `vocab_size` is the number of
  // dictionary symbols, the rows of "embd" and "pred".
  static Result<Mit48pxModel> load(const Mit48pxConfig& config, std::size_t vocab_size, const WeightStore& weights);

  // images (N, 3, 48, W) in the model's type on its device, values in
  // [−1, 1]; one content width per image. Decodes every line with the beam
  // search of the configuration's width and length limit.
  Result<std::vector<LineRecognition>> recognize_batch(const at::Tensor& images,
                                                       std::span<const std::uint32_t> widths) const;

  // Backbone, padding mask and encoder layers. Fails with "unexpected
  // backbone height: {h}" unless the backbone ends one row high, and when
  // the widths are not one per image.
  Result<EncodedLines> encode(const at::Tensor& images, std::span<const std::uint32_t> widths) const;

  // The beam search over an encoded batch, one recognition per line.
  Result<std::vector<LineRecognition>> decode(const EncodedLines& encoded) const;

  // The start token and L + 1 empty cache entries (1, 0, E).
  BeamHypothesis start_hypothesis(std::size_t sample) const;

  // The newest token of every hypothesis through all decoder layers, (a, E);
  // replaces every cache entry of every hypothesis with one a row longer.
  Result<at::Tensor> decode_step(std::vector<BeamHypothesis>& live, const EncodedLines& encoded) const;

  // Per output row, the min(k, V) best tokens by log-softmax of the
  // character head pred(GELU(pred1(x))), in F32.
  Result<std::vector<RankedCandidates>> rank_candidates(const at::Tensor& output, std::size_t k) const;

  // The colour heads over the hypothesis's last cache entry.
  Result<ColourRows> colour_rows(const BeamHypothesis& chosen) const;
};

}  // namespace velumi::ml::mit48px_ocr
