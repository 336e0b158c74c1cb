#pragma once
// The PTX text of the fused attention kernels, carried in the executable when
// the build was configured with VELUMI_FLASH_ATTENTION_PTX (a file the build
// cannot produce itself, see the README); empty otherwise, and then a CUDA
// attention fails with "the flash-attention kernel is not in this build".

#include <string_view>

namespace velumi::ml::flux2_klein {

std::string_view embedded_flash_attention_ptx();

}  // namespace velumi::ml::flux2_klein
