#include "ml/common/layers/chunked_attention.h"

#include <cmath>
#include <vector>

#include <ATen/ATen.h>

namespace velumi::ml {
namespace {

// Hands `take` the output [B, heads, rows, d] of each chunk of query rows
// with the index of its first row. K is transposed once for all chunks.
template <class Take>
void for_each_chunk(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, Take take) {
  const std::int64_t n = q.size(2);
  const double scale = 1.0 / std::sqrt(static_cast<double>(q.size(-1)));
  const at::Tensor kt = k.transpose(-2, -1).contiguous();
  const at::Tensor vc = v.contiguous();
  const std::int64_t rows = attention_chunk_rows(n);
  for (std::int64_t start = 0; start < n; start += rows) {
    at::Tensor scores = at::matmul(q.narrow(2, start, std::min(rows, n - start)), kt);
    scores.mul_(scale);  // in place: the scores are the largest tensor here
    at::Tensor weights = scores.scalar_type() == at::kFloat
                             ? at::softmax(scores, -1)
                             : at::softmax(scores.to(at::kFloat), -1).to(scores.scalar_type());
    take(start, at::matmul(weights, vc));
  }
}

}  // namespace

std::int64_t attention_chunk_rows(std::int64_t positions) { return positions <= 4096 ? 128 : 64; }

at::Tensor chunked_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  std::vector<at::Tensor> outputs;
  outputs.reserve(static_cast<std::size_t>((q.size(2) + 63) / 64));
  for_each_chunk(q, k, v, [&](std::int64_t, at::Tensor o) { outputs.push_back(std::move(o)); });
  return at::cat(outputs, 2);
}

at::Tensor chunked_attention_by_token(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  at::Tensor out = at::empty({q.size(0), q.size(2), q.size(1), v.size(-1)}, q.options());
  for_each_chunk(q, k, v, [&](std::int64_t start, const at::Tensor& o) {
    out.narrow(1, start, o.size(2)).copy_(o.transpose(1, 2));
  });
  return out;
}

}  // namespace velumi::ml
