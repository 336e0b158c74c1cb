/*
 * Moves kernels and maps on the CPU to channels-last and packs the convolutions for oneDNN;
 * kernels on other devices keep their layout.
 */
#include "ml/common/layers/channels_last.h"

#include <ATen/ATen.h>

#include "ml/common/layers/onednn_convolution.h"

namespace velumi::ml {

Conv2d kernel_channels_last_on_cpu(Conv2d conv) {
  if (!conv.weight.is_cpu()) return conv;
  conv.weight = conv.weight.contiguous(at::MemoryFormat::ChannelsLast);
  // Packing follows the layout change so that it is given the kernel the layer keeps.
  conv.packed = OnednnConvolution::pack(conv);
  return conv;
}

ConvTranspose2d kernel_channels_last_on_cpu(ConvTranspose2d conv) {
  at::Tensor& kernel = conv.phases.kernel;
  if (conv.phases.uniform && kernel.defined() && kernel.is_cpu())
    kernel = kernel.contiguous(at::MemoryFormat::ChannelsLast);
  // Phases without taps hold undefined tensors and are skipped.
  for (at::Tensor& phase : conv.phases.phase_kernels)
    if (phase.defined() && phase.is_cpu()) phase = phase.contiguous(at::MemoryFormat::ChannelsLast);
  // Each packed phase is a `Conv2d` that goes through the overload above.
  conv.phases.packed = pack_phase_convolutions(conv.phases);
  return conv;
}

at::Tensor map_channels_last_on_cpu(const at::Tensor& x) {
  return x.contiguous(x.is_cpu() ? at::MemoryFormat::ChannelsLast : at::MemoryFormat::Contiguous);
}

}  // namespace velumi::ml
