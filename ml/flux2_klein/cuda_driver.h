#pragma once
// The few CUDA driver services the generative inpainting calls beyond the
// tensor engine: device attributes, stream-ordered device memory, kernels
// from a PTX module and their launch. An interface, so that the host side of
// the attention kernel is tested against a recording fake on machines
// without a GPU.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error/error.h"

namespace velumi::ml::flux2_klein {

using DeviceAddress = std::uint64_t;
using KernelHandle = std::uint64_t;
using Dim3 = std::array<std::uint32_t, 3>;

inline constexpr int kComputeCapabilityMajorAttribute = 75;
inline constexpr int kComputeCapabilityMinorAttribute = 76;
inline constexpr int kMaxDynamicSharedMemoryAttribute = 8;

class CudaDriver {
 public:
  virtual ~CudaDriver() = default;

  virtual Result<int> device_attribute(int attribute) = 0;
  // Device memory on the stream of the device, zero-filled when asked.
  virtual Result<DeviceAddress> allocate(std::size_t bytes, bool zeroed) = 0;
  // Released after the work already queued on the stream.
  virtual Result<void> free_async(DeviceAddress address) = 0;
  // The entry point of the module `module_name`, loaded from `ptx` on first use.
  virtual Result<KernelHandle> kernel(std::string_view module_name, std::string_view ptx, std::string_view entry) = 0;
  virtual Result<void> set_function_attribute(KernelHandle kernel, int attribute, int value) = 0;
  // Queues the kernel with one by-value parameter block.
  virtual Result<void> launch(KernelHandle kernel, Dim3 grid, Dim3 block, std::uint32_t shared_bytes,
                              const void* params) = 0;
  // Returns the unused memory of the device's memory pool to the system
  // (after a generative inpainting run).
  virtual Result<void> trim_memory_pool() = 0;
};

}  // namespace velumi::ml::flux2_klein
