/*
 * Turns a stored tensor into F32 on the wanted device, either by a type conversion there or by
 * decoding its blocks on the host and moving the result.
 */
#include "ml/common/quant/quant_tensor.h"

#include <ATen/ATen.h>

#include "ml/common/device/torch_device.h"
#include "ml/common/engine_call.h"
#include "ml/common/quant/block_dequantize.h"

namespace velumi::ml {

Result<at::Tensor> expand_to_f32(const QuantTensor& tensor, const ComputeDevice& device) {
  if (!tensor.is_quantized())
    return engine_call([&] { return tensor.data.to(torch_device(device), at::kFloat); });
  auto format = block_format(tensor.type.id);
  if (!format) return fail("cannot decode GGUF tensors of type {}", tensor.type.name);
  return engine_call([&] {
    // The decoder works on raw pointers, so the blocks must be contiguous in host memory; their
    // first dimension is the block count.
    at::Tensor blocks = tensor.data.to(at::kCPU).contiguous();
    at::Tensor out = at::empty(tensor.shape, at::TensorOptions().dtype(at::kFloat));
    format->decode(blocks.data_ptr<std::uint8_t>(), out.data_ptr<float>(),
                   static_cast<std::size_t>(blocks.size(0)));
    return out.to(torch_device(device));
  });
}

}  // namespace velumi::ml
