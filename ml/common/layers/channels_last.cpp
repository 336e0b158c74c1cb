#include "ml/common/layers/channels_last.h"

#include <ATen/ATen.h>

namespace velumi::ml {

Conv2d kernel_channels_last_on_cpu(Conv2d conv) {
  if (conv.weight.is_cpu()) conv.weight = conv.weight.contiguous(at::MemoryFormat::ChannelsLast);
  return conv;
}

ConvTranspose2d kernel_channels_last_on_cpu(ConvTranspose2d conv) {
  at::Tensor& kernel = conv.phases.kernel;
  if (conv.phases.uniform && kernel.defined() && kernel.is_cpu())
    kernel = kernel.contiguous(at::MemoryFormat::ChannelsLast);
  return conv;
}

at::Tensor map_channels_last_on_cpu(const at::Tensor& x) {
  return x.contiguous(x.is_cpu() ? at::MemoryFormat::ChannelsLast : at::MemoryFormat::Contiguous);
}

}  // namespace velumi::ml
