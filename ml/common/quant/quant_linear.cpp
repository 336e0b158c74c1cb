#include "ml/common/quant/quant_linear.h"

#include <algorithm>
#include <future>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "ml/common/engine_call.h"

namespace velumi::ml {
namespace {

// The scratch of one panel: large enough that the matrix product of a panel
// by the input keeps every core busy, small enough to stay in the last-level
// cache while it is read.
constexpr std::int64_t kPanelBytes = 12 * 1024 * 1024;
// From this many input rows on, the product of a panel takes longer than one
// thread needs to decode the next one.
constexpr std::int64_t kPipelinedTokens = 64;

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
    auto decode_rows = [&](std::int64_t first, std::int64_t count, float* into) {
      format_->decode(base + static_cast<std::size_t>(first) * row_bytes, into,
                      static_cast<std::size_t>(count) * row_blocks);
    };
    const std::int64_t tokens = x_host.size(0);
    // Each product writes its band of columns of y in place (or adds into
    // all of y): x by a transposed panel runs as fast as the dense product,
    // while a panel by xᵀ, with y transposed back, ran about 1.4 times slower.
    at::Tensor y = at::empty({tokens, out_}, x_host.options());

    if (tokens < kPipelinedTokens) {
      // Few tokens: decoding is most of the work, so every thread decodes,
      // then one matrix product uses every thread (the BLAS library runs its
      // own threads, so it is never called from several at once).
      at::Tensor scratch = at::empty({panel_rows_, in_}, x_host.options());
      float* panel = scratch.data_ptr<float>();
      for (std::int64_t row = 0; row < out_; row += panel_rows_) {
        const std::int64_t rows = std::min(panel_rows_, out_ - row);
        at::parallel_for(0, rows, 8, [&](std::int64_t begin, std::int64_t end) {
          decode_rows(row + begin, end - begin, panel + begin * in_);
        });
        at::Tensor band = y.narrow(1, row, rows);
        at::mm_out(band, x_host, scratch.narrow(0, 0, rows).t());
      }
      return y.to(x2d.device());
    }

    // Many tokens: one thread decodes the next panel into the other scratch
    // while the product of this one runs on the BLAS threads, so the two
    // thread pools never hand over to each other and the decoding is hidden.
    const bool by_columns = panel_columns_ > 0;
    const std::int64_t step = by_columns ? panel_columns_ : panel_rows_;
    const std::int64_t extent = by_columns ? in_ : out_;
    at::Tensor scratch[2];
    for (at::Tensor& s : scratch)
      s = by_columns ? at::empty({out_, panel_columns_}, x_host.options()) : at::empty({panel_rows_, in_}, x_host.options());
    auto decode_panel = [&](std::int64_t first, std::int64_t width, float* into) {
      if (!by_columns) return decode_rows(first, width, into);
      const std::size_t skip = static_cast<std::size_t>(first / block_elements) * format_->block_bytes;
      const auto count = static_cast<std::size_t>(width / block_elements);
      for (std::int64_t row = 0; row < out_; ++row)
        format_->decode(base + static_cast<std::size_t>(row) * row_bytes + skip, into + row * width, count);
    };
    decode_panel(0, std::min(step, extent), scratch[0].data_ptr<float>());
    for (std::int64_t first = 0, current = 0; first < extent; first += step, current ^= 1) {
      const std::int64_t width = std::min(step, extent - first);
      const std::int64_t next = first + step;
      std::future<void> decoding;  // joined before the scratch it writes is read again or freed
      if (next < extent)
        decoding = std::async(std::launch::async, decode_panel, next, std::min(step, extent - next),
                              scratch[current ^ 1].data_ptr<float>());
      if (by_columns) {
        // A last, narrower panel was decoded with its own row length.
        const at::Tensor w = scratch[current].view(-1).narrow(0, 0, out_ * width).view({out_, width});
        if (first == 0)
          at::mm_out(y, x_host.narrow(1, first, width), w.t());
        else
          y.addmm_(x_host.narrow(1, first, width), w.t());
      } else {
        at::Tensor band = y.narrow(1, first, width);
        at::mm_out(band, x_host, scratch[current].narrow(0, 0, width).t());
      }
      if (decoding.valid()) decoding.get();
    }
    return y.to(x2d.device());
  });
}

}  // namespace velumi::ml
