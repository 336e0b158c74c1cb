#pragma once
// The fused attention of a CUDA device: one launch per attention, without
// forming the score matrix. This build carries no kernel for it, so every
// call fails with a clear error; the CPU uses the chunked plain attention.

#include <ATen/core/Tensor.h>

#include "base/error/error.h"

namespace velumi::ml::flux2_klein {

// q [B, Lq, n, d], k and v [B, Lk, n, d], contiguous → [B, Lq, n, d].
Result<at::Tensor> run_flash_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale,
                                       bool causal);

}  // namespace velumi::ml::flux2_klein
