/*
 * Picks the CPU or CUDA device 0 for a caller and proves that the GPU opens before handing it out.
 * The process-wide selector in device() keeps the answer of gpu_usable, while create_cuda_device
 * runs again on every GPU request.
 */
#include "ml/common/device/compute_device.h"

#include <ATen/ATen.h>
#include <ATen/Context.h>

#include "base/log/log.h"
#include "runtime/cuda/cuda_driver.h"

namespace velumi::ml {

std::string ComputeDevice::to_string() const {
  if (is_cpu()) return "cpu";
  return simulated_ ? fmt::format("cuda:{} (simulated)", ordinal_) : fmt::format("cuda:{}", ordinal_);
}

DeviceSelector::DeviceSelector(GpuCheck check_gpu_support, CudaFactory create_cuda)
    : check_gpu_support_(std::move(check_gpu_support)), create_cuda_(std::move(create_cuda)) {}

Result<ComputeDevice> DeviceSelector::select(bool cpu) {
  if (cpu) return ComputeDevice::cpu();
  // If the check throws, call_once leaves the flag unset and the next call checks again.
  std::call_once(checked_, [this] { gpu_usable_ = check_gpu_support_(); });
  // A failed creation goes back to the caller as an error; it does not fall back to the CPU.
  if (gpu_usable_) return create_cuda_(0);
  log::warn("velumi_ml", kNoGpuWarning);
  return ComputeDevice::cpu();
}

Result<ComputeDevice> create_cuda_device(int ordinal) {
  try {
    // Allocating on the device is what creates its context.
    (void)at::empty({1}, at::TensorOptions().device(c10::Device(c10::kCUDA, static_cast<c10::DeviceIndex>(ordinal))));
    return ComputeDevice::cuda(ordinal);
  } catch (const std::exception& e) {
    return fail(Error::from_exception(e));
  }
}

bool gpu_usable(const std::function<bool()>& driver_supports_gpu, bool engine_has_cuda) {
  // The driver is asked first, so the engine warning appears only when the driver accepts the GPU.
  if (!driver_supports_gpu()) return false;
  if (engine_has_cuda) return true;
  log::warn("velumi_ml", kEngineWithoutCudaWarning);
  return false;
}

Result<ComputeDevice> device(bool cpu) {
  static DeviceSelector selector([] { return gpu_usable(runtime::cuda::check_gpu_support, at::hasCUDA()); },
                                 create_cuda_device);
  return selector.select(cpu);
}

}  // namespace velumi::ml
