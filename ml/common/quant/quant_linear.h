#pragma once
// A bias-free linear map y = x·Wᵀ over the last axis whose matrix W [out, in]
// comes from a GGUF file. Float-typed matrices (F32, F16, BF16) are expanded
// once to a dense F32 matrix; block-quantised ones stay in their encoding and
// are multiplied panel by panel: `panel_rows` rows of W are decoded into a
// bounded F32 scratch by every thread, then multiplied by x with oneDNN's
// matrix product on the same threads, so the whole matrix is never expanded
// and no second pool of threads competes for the cores. A matrix much wider
// than tall is cut into `panel_columns` of its inputs instead, whose products
// add up.
//
// The tensor engine of this build has no custom-operator registration for a
// CUDA kernel, so the quantised product runs on the host.

#include <cstdint>
#include <optional>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/quant/block_dequantize.h"
#include "ml/common/quant/quant_tensor.h"

namespace velumi::ml {

class QuantLinear {
 public:
  // Fails for matrices that are not two-dimensional and for block types we
  // cannot decode.
  static Result<QuantLinear> build(const SharedQuantTensor& weight, const ComputeDevice& device);

  // x: [in], [N, in] or [B, N, in], F32 for the quantised form.
  Result<at::Tensor> forward(const at::Tensor& x) const;

  bool is_quantized() const { return quantized_ != nullptr; }
  std::int64_t in_features() const { return in_; }
  std::int64_t out_features() const { return out_; }
  const ComputeDevice& device() const { return device_; }
  // Rows of W decoded at a time, or input columns (0: panels of rows); the
  // bytes of the panel's scratch.
  std::int64_t panel_rows() const { return panel_rows_; }
  std::int64_t panel_columns() const { return panel_columns_; }
  std::size_t scratch_bytes() const {
    const std::int64_t panel = panel_columns_ > 0 ? out_ * panel_columns_ : panel_rows_ * in_;
    return static_cast<std::size_t>(panel) * sizeof(float);
  }

 private:
  QuantLinear(ComputeDevice device) : device_(device) {}

  Result<at::Tensor> quantized_product(const at::Tensor& x2d) const;

  ComputeDevice device_;
  std::int64_t in_ = 0;
  std::int64_t out_ = 0;
  at::Tensor dense_;                 // the dense form: [out, in] F32
  SharedQuantTensor quantized_;      // the quantised form
  std::optional<BlockFormat> format_;
  std::int64_t panel_rows_ = 0;
  std::int64_t panel_columns_ = 0;
};

}  // namespace velumi::ml
