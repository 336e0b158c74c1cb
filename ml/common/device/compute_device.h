#pragma once
// The compute device a network runs on, decided by our own code so that every
// device-dependent branch (the weight type, input sizes that differ by device)
// can be tested on this CPU-only build: `ComputeDevice::simulated_cuda` takes
// every CUDA branch while its tensors stay on the CPU.
//
// `device(cpu)` is the one choice of device every engine loader makes.

#include <functional>
#include <mutex>
#include <string>

#include "base/error/error.h"

namespace velumi::ml {

class ComputeDevice {
 public:
  enum class Kind : std::uint8_t { cpu, cuda };

  static ComputeDevice cpu() { return ComputeDevice(Kind::cpu, 0, false); }
  static ComputeDevice cuda(int ordinal) { return ComputeDevice(Kind::cuda, ordinal, false); }
  // A CUDA device for tests: code that asks `is_cuda()` takes the CUDA
  // branch, while tensors placed on it stay on the CPU.
  static ComputeDevice simulated_cuda(int ordinal = 0) { return ComputeDevice(Kind::cuda, ordinal, true); }

  Kind kind() const { return kind_; }
  bool is_cpu() const { return kind_ == Kind::cpu; }
  bool is_cuda() const { return kind_ == Kind::cuda; }
  int ordinal() const { return ordinal_; }
  bool is_simulated() const { return simulated_; }
  // Whether tensors for this device live in host memory.
  bool tensors_on_host() const { return is_cpu() || simulated_; }

  // "cpu", "cuda:0", "cuda:0 (simulated)".
  std::string to_string() const;

  bool operator==(const ComputeDevice&) const = default;

 private:
  ComputeDevice(Kind kind, int ordinal, bool simulated) : kind_(kind), ordinal_(ordinal), simulated_(simulated) {}

  Kind kind_;
  int ordinal_;
  bool simulated_;
};

// The warning logged (target `velumi_ml`) when the GPU would do but the tensor engine has no CUDA.
inline constexpr std::string_view kEngineWithoutCudaWarning =
    "The tensor engine of this build has no CUDA support; falling back to CPU.";

// The warning logged (target `velumi_ml`) each time a load falls back to the CPU.
inline constexpr std::string_view kNoGpuWarning =
    "No GPU support detected; falling back to CPU. For better performance, ensure you have a "
    "compatible NVIDIA GPU with the latest drivers, or a recent Apple device with Metal support.";

// Chooses the device of one engine: the CPU when `cpu` is set (nothing is
// checked or logged); otherwise CUDA device 0 when the GPU check (run once
// per selector, concurrent callers waiting for it) passes, failing when that
// device cannot be created; otherwise the CPU with `kNoGpuWarning`.
class DeviceSelector {
 public:
  using GpuCheck = std::function<bool()>;
  using CudaFactory = std::function<Result<ComputeDevice>(int ordinal)>;

  DeviceSelector(GpuCheck check_gpu_support, CudaFactory create_cuda);

  Result<ComputeDevice> select(bool cpu);

 private:
  GpuCheck check_gpu_support_;
  CudaFactory create_cuda_;
  std::once_flag checked_;
  bool gpu_usable_ = false;
};

// The GPU check of the process's selector: the NVIDIA driver's answer
// (`runtime::cuda::check_gpu_support`: CUDA 13.0 or newer and a GPU of
// compute capability 8.0 or more, each refusal logged with its reason), and
// a tensor engine built with CUDA; a usable GPU that this build's tensor
// engine cannot drive is logged (`velumi_ml`) as such.
bool gpu_usable(const std::function<bool()>& driver_supports_gpu, bool engine_has_cuda);

// The process's selector, checking `gpu_usable` once.
Result<ComputeDevice> device(bool cpu);

// Creates a real CUDA device through the tensor engine, or its error.
Result<ComputeDevice> create_cuda_device(int ordinal);

}  // namespace velumi::ml
