#include "ml/common/layers/chunked_attention.h"

#include <cmath>
#include <vector>

#include <ATen/ATen.h>

namespace velumi::ml {

std::int64_t attention_chunk_rows(std::int64_t positions) { return positions <= 4096 ? 128 : 64; }

at::Tensor chunked_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  const std::int64_t n = q.size(2);
  const double scale = 1.0 / std::sqrt(static_cast<double>(q.size(-1)));
  const at::Tensor kt = k.transpose(-2, -1).contiguous();
  const at::Tensor vc = v.contiguous();
  const std::int64_t rows = attention_chunk_rows(n);
  std::vector<at::Tensor> outputs;
  outputs.reserve(static_cast<std::size_t>((n + rows - 1) / rows));
  for (std::int64_t start = 0; start < n; start += rows) {
    at::Tensor scores = at::matmul(q.narrow(2, start, std::min(rows, n - start)), kt) * scale;
    at::Tensor weights = at::softmax(scores.to(at::kFloat), -1).to(scores.scalar_type());
    outputs.push_back(at::matmul(weights, vc));
  }
  return at::cat(outputs, 2);
}

}  // namespace velumi::ml
