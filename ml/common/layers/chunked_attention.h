#pragma once
// Scaled dot-product attention (one or more heads) whose queries are taken a chunk of
// rows at a time, so that at most rows × N scores exist at once: 128 rows
// when N ≤ 4096, 64 above. Softmax runs in F32 whatever the input type.
// On the CPU in F32 (rows of q, k and v contiguous, any other strides) the
// rows are read in place; a head's chunk with few keys (up to 128 × 1024
// scores) runs on a thread of its own, larger ones in turn on all threads.

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace velumi::ml {

// The query rows of one chunk for N positions.
std::int64_t attention_chunk_rows(std::int64_t positions);

// q, k, v: [B, heads, N, d] → [B, heads, N, d], scaled by 1/√d.
at::Tensor chunked_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v);
// The same attention laid out by token, [B, N, heads, d], each chunk written
// in place: what a multi-head block merges into [B, N, heads·d] without
// another copy.
at::Tensor chunked_attention_by_token(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v);

}  // namespace velumi::ml
