#include "ml/common/quant/quant_linear.h"

#include <algorithm>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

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
    const std::size_t row_blocks = static_cast<std::size_t>(in_) / format_->block_elements;
    const std::size_t row_bytes = row_blocks * format_->block_bytes;
    // yᵀ [out, N]: each panel writes a contiguous band of rows.
    at::Tensor yt = at::empty({out_, x_host.size(0)}, x_host.options());
    const at::Tensor xt = x_host.t();
    // Panels one after another: the rows of a panel are decoded in
    // parallel, then one matrix product uses every thread (the BLAS library
    // runs its own threads, so it is never called from several at once).
    at::Tensor scratch = at::empty({panel_rows_, in_}, x_host.options());
    float* scratch_data = scratch.data_ptr<float>();
    for (std::int64_t row = 0; row < out_; row += panel_rows_) {
      const std::int64_t rows = std::min(panel_rows_, out_ - row);
      at::parallel_for(0, rows, 8, [&](std::int64_t begin, std::int64_t end) {
        format_->decode(base + static_cast<std::size_t>(row + begin) * row_bytes,
                        scratch_data + begin * in_, static_cast<std::size_t>(end - begin) * row_blocks);
      });
      at::Tensor band = yt.narrow(0, row, rows);
      at::mm_out(band, scratch.narrow(0, 0, rows), xt);
    }
    return yt.t().contiguous().to(x2d.device());
  });
}

}  // namespace velumi::ml
