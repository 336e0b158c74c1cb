#include "ml/common/quant/quant_linear.h"

#include <algorithm>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <oneapi/dnnl/dnnl.h>

#include "ml/common/engine_call.h"

namespace velumi::ml {
namespace {

// The scratch of one panel: large enough that the matrix product of a panel
// by the input keeps every core busy, small enough to stay in the last-level
// cache while it is read.
constexpr std::int64_t kPanelBytes = 12 * 1024 * 1024;

std::int64_t panel_rows_for(std::int64_t in, std::int64_t out) {
  std::int64_t rows = std::max<std::int64_t>(1, kPanelBytes / (in * static_cast<std::int64_t>(sizeof(float))));
  if (rows >= 16) rows = rows / 16 * 16;
  return std::min(rows, out);
}

// Input columns per panel when W is cut along its inputs instead (whole
// blocks), or 0 when panels of rows give the product the larger smallest
// side: a narrow band of a wide matrix leaves each BLAS thread too few rows.
std::int64_t panel_columns_for(std::int64_t in, std::int64_t out, std::int64_t panel_rows, std::int64_t block) {
  std::int64_t columns = kPanelBytes / (out * static_cast<std::int64_t>(sizeof(float))) / block * block;
  columns = std::min(columns, in);
  if (columns <= 0 || std::min(out, columns) <= std::min(panel_rows, in)) return 0;
  return columns;
}

// c[m, n] = a[m, k] · b[n, k]ᵀ + beta · c (row-major, leading dimensions
// lda, ldb, ldc) by oneDNN's matrix product on this thread's OpenMP threads.
void product(const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c, std::int64_t m,
             std::int64_t n, std::int64_t k, float beta, std::int64_t ldc) {
  const dnnl_status_t status = dnnl_sgemm('N', 'T', m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
  TORCH_CHECK(status == dnnl_success, "oneDNN's matrix product failed with status ", static_cast<int>(status));
}

}  // namespace

Result<QuantLinear> QuantLinear::build(const SharedQuantTensor& weight, const ComputeDevice& device) {
  if (weight->shape.size() != 2)
    return fail("linear weight must have 2 dimensions, got {}", shape_text(weight->shape));
  QuantLinear linear(device);
  linear.out_ = weight->shape[0];
  linear.in_ = weight->shape[1];
  if (!weight->is_quantized()) {
    linear.dense_ = VELUMI_TRY_VALUE(expand_to_f32(*weight, device));
    return linear;
  }
  linear.format_ = block_format(weight->type.id);
  if (!linear.format_) return fail("cannot multiply by GGUF tensors of type {}", weight->type.name);
  linear.quantized_ = weight;
  linear.panel_rows_ = panel_rows_for(linear.in_, linear.out_);
  linear.panel_columns_ = panel_columns_for(linear.in_, linear.out_, linear.panel_rows_,
                                            static_cast<std::int64_t>(linear.format_->block_elements));
  return linear;
}

Result<at::Tensor> QuantLinear::forward(const at::Tensor& x) const {
  if (x.dim() < 1 || x.dim() > 3 || x.size(-1) != in_)
    return fail("linear map of {} inputs cannot take a tensor of shape {}", in_, shape_text(x.sizes()));
  if (!is_quantized()) return engine_call([&] { return at::matmul(x, dense_.t()); });
  auto leading = x.sizes().vec();
  leading.pop_back();
  auto x2d = VELUMI_TRY_VALUE(engine_call([&] { return x.reshape({-1, in_}); }));
  auto y = VELUMI_TRY_VALUE(quantized_product(x2d));
  leading.push_back(out_);
  return engine_call([&] { return y.reshape(leading); });
}

Result<at::Tensor> QuantLinear::quantized_product(const at::Tensor& x2d) const {
  if (x2d.scalar_type() != at::kFloat)
    return fail("quantised linear map takes F32 inputs, got {}", c10::toString(x2d.scalar_type()));
  return engine_call([&] {
    const at::Tensor x_host = x2d.to(at::kCPU).contiguous();
    const at::Tensor blocks = quantized_->data.to(at::kCPU).contiguous();
    const std::uint8_t* base = blocks.data_ptr<std::uint8_t>();
    const auto block_elements = static_cast<std::int64_t>(format_->block_elements);
    const std::size_t row_blocks = static_cast<std::size_t>(in_ / block_elements);
    const std::size_t row_bytes = row_blocks * format_->block_bytes;
    const std::int64_t tokens = x_host.size(0);
    at::Tensor y = at::empty({tokens, out_}, x_host.options());
    if (tokens == 0) return y.to(x2d.device());
    const float* x_data = x_host.data_ptr<float>();
    float* y_data = y.data_ptr<float>();

    // Panel by panel: every thread decodes its share of the panel, then one
    // product runs on the same threads (oneDNN's, on the OpenMP threads the
    // decoding used: no second pool of threads competes for the cores). A
    // matrix much wider than tall is cut along its inputs, and the products
    // of its panels add up in y.
    const bool by_columns = panel_columns_ > 0;
    const std::int64_t step = by_columns ? panel_columns_ : panel_rows_;
    const std::int64_t extent = by_columns ? in_ : out_;
    at::Tensor scratch =
        by_columns ? at::empty({out_, panel_columns_}, x_host.options()) : at::empty({panel_rows_, in_}, x_host.options());
    float* panel = scratch.data_ptr<float>();
    for (std::int64_t first = 0; first < extent; first += step) {
      const std::int64_t width = std::min(step, extent - first);
      if (by_columns) {
        const std::size_t skip = static_cast<std::size_t>(first / block_elements) * format_->block_bytes;
        const auto count = static_cast<std::size_t>(width / block_elements);
        at::parallel_for(0, out_, 16, [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t row = begin; row < end; ++row)
            format_->decode(base + static_cast<std::size_t>(row) * row_bytes + skip, panel + row * width, count);
        });
        // y (+)= x[:, first : first + width] · panelᵀ
        product(x_data + first, in_, panel, width, y_data, tokens, out_, width, first == 0 ? 0.0f : 1.0f, out_);
      } else {
        at::parallel_for(0, width, 8, [&](std::int64_t begin, std::int64_t end) {
          format_->decode(base + static_cast<std::size_t>(first + begin) * row_bytes, panel + begin * in_,
                          static_cast<std::size_t>(end - begin) * row_blocks);
        });
        // y[:, first : first + width] = x · panelᵀ
        product(x_data, in_, panel, in_, y_data + first, tokens, width, in_, 0.0f, out_);
      }
    }
    return y.to(x2d.device());
  });
}

}  // namespace velumi::ml
