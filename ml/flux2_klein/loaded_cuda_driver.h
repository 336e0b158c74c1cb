#pragma once
// The CUDA driver library bound at run time (dlopen), on one device: its
// primary context is made current before every call, device memory and
// launches go to the default stream, and a PTX module is loaded once under
// its name and kept for the life of the binding.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ml/flux2_klein/cuda_driver.h"
#include "runtime/library/dynamic_library.h"

namespace velumi::ml::flux2_klein {

class LoadedCudaDriver final : public CudaDriver {
 public:
  // `library`: "libcuda.so.1" or a path; initialises the driver and retains
  // the primary context of device `ordinal`.
  static Result<std::unique_ptr<LoadedCudaDriver>> open(const std::string& library, int ordinal);

  Result<int> device_attribute(int attribute) override;
  Result<DeviceAddress> allocate(std::size_t bytes, bool zeroed) override;
  Result<void> free_async(DeviceAddress address) override;
  Result<KernelHandle> kernel(std::string_view module_name, std::string_view ptx, std::string_view entry) override;
  Result<void> set_function_attribute(KernelHandle kernel, int attribute, int value) override;
  Result<void> launch(KernelHandle kernel, Dim3 grid, Dim3 block, std::uint32_t shared_bytes,
                      const void* params) override;
  Result<void> trim_memory_pool() override;

  struct Api;
  ~LoadedCudaDriver() override;

 private:
  LoadedCudaDriver(runtime::DynamicLibrary library, std::unique_ptr<Api> api, int device, void* context);
  Result<void> make_current() const;

  runtime::DynamicLibrary library_;
  std::unique_ptr<Api> api_;
  int device_;
  void* context_;
  std::mutex modules_mutex_;
  std::map<std::string, void*, std::less<>> modules_;
};

}  // namespace velumi::ml::flux2_klein
