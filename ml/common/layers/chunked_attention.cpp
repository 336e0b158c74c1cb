#include "ml/common/layers/chunked_attention.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <oneapi/dnnl/dnnl.h>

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

// Whether the CPU form below takes these: F32 on the CPU, each row of d
// values contiguous and rows at least d apart (a single row may carry any
// stride, which the matrix product refuses as a leading dimension).
bool cpu_f32_rows(const at::Tensor& t) {
  return t.is_cpu() && t.scalar_type() == at::kFloat && t.dim() == 4 && t.stride(3) == 1 &&
         t.stride(2) >= t.size(3) && !t.requires_grad();
}

// The most scores (rows × keys) a task may have to run on a thread of its
// own: with its weights 1 MiB, what a core's own cache holds.
constexpr std::int64_t kScoresPerTask = 128 * 1024;

// out[b, h, i] = softmax(q[b, h, i] · k[b, h]ᵀ / √d) · v[b, h] for every
// chunk of query rows, written into `out` ([B, heads, N, d], rows of d
// contiguous, any strides otherwise). Each (image, head, chunk) triple runs
// both products with oneDNN's matrix product on rows read in place: no
// transposed or contiguous copies of q, k or v, the scale applied by the
// first product, the scores of one chunk of one head (rows × N) at a time.
void cpu_attention_into(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& out) {
  const std::int64_t batch = q.size(0), heads = q.size(1), n = q.size(2), keys = k.size(2), d = q.size(3);
  const std::int64_t dv = v.size(3);
  const std::int64_t rows = attention_chunk_rows(n);
  const std::int64_t chunks = (n + rows - 1) / rows;
  const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  const float* q_data = q.data_ptr<float>();
  const float* k_data = k.data_ptr<float>();
  const float* v_data = v.data_ptr<float>();
  float* out_data = out.data_ptr<float>();
  // Small tasks go to the threads one each: a product of a few hundred keys
  // is too small to share. Large ones run one after the other, each product
  // on all threads: a thread's own scores and weights of thousands of keys
  // would no longer fit its cache beside the other threads' (a Flux single
  // block ran 8 % slower with its tasks on a thread each).
  const std::int64_t tasks = batch * heads * chunks;
  const bool by_task = rows * keys <= kScoresPerTask;
  at::parallel_for(0, tasks, by_task ? 1 : tasks + 1, [&](std::int64_t begin, std::int64_t end) {
    at::Tensor scores = at::empty({rows, keys}, q.options());
    at::Tensor weights = at::empty({rows, keys}, q.options());
    for (std::int64_t task = begin; task < end; ++task) {
      const std::int64_t b = task / (heads * chunks), h = task / chunks % heads, chunk = task % chunks;
      const std::int64_t first = chunk * rows, count = std::min(rows, n - first);
      const float* qi = q_data + b * q.stride(0) + h * q.stride(1) + first * q.stride(2);
      const float* kh = k_data + b * k.stride(0) + h * k.stride(1);
      const float* vh = v_data + b * v.stride(0) + h * v.stride(1);
      float* oi = out_data + b * out.stride(0) + h * out.stride(1) + first * out.stride(2);
      at::Tensor s = scores.narrow(0, 0, count), w = weights.narrow(0, 0, count);
      TORCH_CHECK(dnnl_sgemm('N', 'T', count, keys, d, scale, qi, q.stride(2), kh, k.stride(2), 0.0f,
                             s.data_ptr<float>(), keys) == dnnl_success,
                  "oneDNN's matrix product failed");
      at::_softmax_out(w, s, 1, false);
      TORCH_CHECK(dnnl_sgemm('N', 'N', count, dv, keys, 1.0f, w.data_ptr<float>(), keys, vh, v.stride(2), 0.0f, oi,
                             out.stride(2)) == dnnl_success,
                  "oneDNN's matrix product failed");
    }
  });
}

bool runs_on_cpu_rows(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  return cpu_f32_rows(q) && cpu_f32_rows(k) && cpu_f32_rows(v) && k.size(2) == v.size(2) && q.size(3) == k.size(3);
}

}  // namespace

std::int64_t attention_chunk_rows(std::int64_t positions) { return positions <= 4096 ? 128 : 64; }

at::Tensor chunked_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  if (runs_on_cpu_rows(q, k, v)) {
    at::Tensor out = at::empty({q.size(0), q.size(1), q.size(2), v.size(3)}, q.options());
    cpu_attention_into(q, k, v, out);
    return out;
  }
  std::vector<at::Tensor> outputs;
  outputs.reserve(static_cast<std::size_t>((q.size(2) + 63) / 64));
  for_each_chunk(q, k, v, [&](std::int64_t, at::Tensor o) { outputs.push_back(std::move(o)); });
  return at::cat(outputs, 2);
}

at::Tensor chunked_attention_by_token(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  at::Tensor out = at::empty({q.size(0), q.size(2), q.size(1), v.size(-1)}, q.options());
  if (runs_on_cpu_rows(q, k, v)) {
    cpu_attention_into(q, k, v, out.transpose(1, 2));
    return out;
  }
  for_each_chunk(q, k, v, [&](std::int64_t start, const at::Tensor& o) {
    out.narrow(1, start, o.size(2)).copy_(o.transpose(1, 2));
  });
  return out;
}

}  // namespace velumi::ml
