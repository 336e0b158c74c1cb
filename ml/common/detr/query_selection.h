#pragma once
// Choosing a detection transformer's decoder queries from the encoder
// positions (the page-layout model and the comic text and bubble detector):
// every position of every level gets an anchor box (its cell's centre, a size
// doubling from level to level) and a score from the class head; the best
// `num_queries` positions become the queries.

#include <cstdint>
#include <span>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/detr/deformable_attention.h"

namespace velumi::ml {

struct Anchors {
  at::Tensor anchors;     // (1, S, 4) logits of (cx, cy, w, h); 10000 where invalid
  at::Tensor valid_mask;  // (1, S, 1) 1 valid, 0 invalid
};

// Level l has anchors of size 0.05 · 2^l; a position is valid when all four
// values lie strictly inside (0.01, 0.99). Computed in F32, returned in
// `dtype` on `device`.
Result<Anchors> generate_anchors(std::span<const SpatialShape> spatial_shapes, const at::Device& device,
                                 at::ScalarType dtype);

// (B, min(k, S)) int64 positions of the highest scores of each row of
// scores (B, S), best first; of equal scores the lower position first.
Result<at::Tensor> topk_indices(const at::Tensor& scores, std::int64_t k);

// values (B, S, X) at indices (B, K): (B, K, X). Different batch sizes fail
// with "batch gather mismatch: tensor batch {}, indices batch {}".
Result<at::Tensor> batch_gather(const at::Tensor& values, const at::Tensor& indices);

}  // namespace velumi::ml
