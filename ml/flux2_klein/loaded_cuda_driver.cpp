/*
 * Forwards device, memory, module and launch requests to CUDA driver functions looked up by name
 * in a library opened at run time. `open` does all the setup and is the way to get an instance, so
 * every method can count on a full function table, a device handle and a retained context. Methods
 * that allocate, free, look up kernels or launch first make that context current; attribute and
 * pool calls go by the handles they are given. Every driver code passes through `check`, which
 * turns non-zero into an error.
 */
#include "ml/flux2_klein/loaded_cuda_driver.h"

#include <utility>

#include "runtime/library/runtime_library_loading.h"

namespace velumi::ml::flux2_klein {

// Signatures have to match the driver's C functions exactly, because symbols are found by name
// alone and a wrong type would go unnoticed. Contexts, modules, functions and streams are carried
// as `void*`, so no CUDA header is needed.
struct LoadedCudaDriver::Api {
  int (*init)(unsigned int);
  int (*device_get)(int*, int);
  int (*primary_context_retain)(void**, int);
  int (*context_set_current)(void*);
  int (*device_get_attribute)(int*, int, int);
  int (*mem_alloc_async)(DeviceAddress*, std::size_t, void*);
  int (*memset_d8_async)(DeviceAddress, unsigned char, std::size_t, void*);
  int (*mem_free_async)(DeviceAddress, void*);
  int (*module_load_data)(void**, const void*);
  int (*module_get_function)(void**, void*, const char*);
  int (*func_set_attribute)(void*, int, int);
  int (*launch_kernel)(void*, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, void*, void**,
                       void**);
  int (*device_get_mem_pool)(void**, int);
  int (*mem_pool_trim_to)(void*, std::size_t);
};

namespace {

Result<void> check(int code, std::string_view call) {
  if (code != 0) return fail("CUDA driver call {} failed with error code {}", call, code);
  return {};
}

// `Fn` is deduced from the slot, so the symbol takes the type declared in `Api`.
template <class Fn>
Result<void> bind(const runtime::DynamicLibrary& library, Fn& slot, std::string_view name) {
  slot = VELUMI_TRY_VALUE(library.symbol<Fn>(name));
  return {};
}

}  // namespace

// The pointers in `api_` lead into `library_`, so the library has to live as long as they are
// called.
LoadedCudaDriver::LoadedCudaDriver(runtime::DynamicLibrary library, std::unique_ptr<Api> api, int device,
                                   void* context)
    : library_(std::move(library)), api_(std::move(api)), device_(device), context_(context) {}

// Defined here because deleting the `unique_ptr<Api>` needs the complete type, which the header
// only declares.
LoadedCudaDriver::~LoadedCudaDriver() = default;

// All symbols are bound before the first driver call, so a library lacking one of them fails with
// the driver still uninitialised.
Result<std::unique_ptr<LoadedCudaDriver>> LoadedCudaDriver::open(const std::string& library_name, int ordinal) {
  auto library = VELUMI_TRY_VALUE(runtime::load_library_checked(library_name));
  auto api = std::make_unique<Api>();
  VELUMI_TRY(bind(library, api->init, "cuInit"));
  VELUMI_TRY(bind(library, api->device_get, "cuDeviceGet"));
  VELUMI_TRY(bind(library, api->primary_context_retain, "cuDevicePrimaryCtxRetain"));
  VELUMI_TRY(bind(library, api->context_set_current, "cuCtxSetCurrent"));
  VELUMI_TRY(bind(library, api->device_get_attribute, "cuDeviceGetAttribute"));
  VELUMI_TRY(bind(library, api->mem_alloc_async, "cuMemAllocAsync"));
  VELUMI_TRY(bind(library, api->memset_d8_async, "cuMemsetD8Async"));
  VELUMI_TRY(bind(library, api->mem_free_async, "cuMemFreeAsync"));
  VELUMI_TRY(bind(library, api->module_load_data, "cuModuleLoadData"));
  VELUMI_TRY(bind(library, api->module_get_function, "cuModuleGetFunction"));
  VELUMI_TRY(bind(library, api->func_set_attribute, "cuFuncSetAttribute"));
  VELUMI_TRY(bind(library, api->launch_kernel, "cuLaunchKernel"));
  VELUMI_TRY(bind(library, api->device_get_mem_pool, "cuDeviceGetMemPool"));
  VELUMI_TRY(bind(library, api->mem_pool_trim_to, "cuMemPoolTrimTo"));
  // The driver requires `cuInit` before its other functions.
  VELUMI_TRY(check(api->init(0), "cuInit"));
  int device = 0;
  // The ordinal counts visible devices; later calls take the handle returned here instead.
  VELUMI_TRY(check(api->device_get(&device, ordinal), "cuDeviceGet"));
  void* context = nullptr;
  VELUMI_TRY(check(api->primary_context_retain(&context, device), "cuDevicePrimaryCtxRetain"));
  // The constructor is private, out of reach of `make_unique`.
  return std::unique_ptr<LoadedCudaDriver>(new LoadedCudaDriver(std::move(library), std::move(api), device, context));
}

// CUDA keeps the current context per thread, so callers repeat this on each use rather than once
// in `open`.
Result<void> LoadedCudaDriver::make_current() const {
  return check(api_->context_set_current(context_), "cuCtxSetCurrent");
}

Result<int> LoadedCudaDriver::device_attribute(int attribute) {
  int value = 0;
  VELUMI_TRY(check(api_->device_get_attribute(&value, attribute, device_), "cuDeviceGetAttribute"));
  return value;
}

// The null stream is the default one, so the allocation, the clearing and later launches run in
// the order they were issued.
Result<DeviceAddress> LoadedCudaDriver::allocate(std::size_t bytes, bool zeroed) {
  VELUMI_TRY(make_current());
  DeviceAddress address = 0;
  VELUMI_TRY(check(api_->mem_alloc_async(&address, bytes, nullptr), "cuMemAllocAsync"));
  if (zeroed) {
    // Gives the block back when clearing fails, since the caller never learns its address. The
    // result of that release is dropped so the clearing error is the one reported.
    if (auto cleared = check(api_->memset_d8_async(address, 0, bytes, nullptr), "cuMemsetD8Async"); !cleared) {
      (void)api_->mem_free_async(address, nullptr);
      return fail(cleared.error());
    }
  }
  return address;
}

// The release is queued behind work already issued on the default stream, so a kernel launched
// earlier can still use the memory.
Result<void> LoadedCudaDriver::free_async(DeviceAddress address) {
  VELUMI_TRY(make_current());
  return check(api_->mem_free_async(address, nullptr), "cuMemFreeAsync");
}

Result<KernelHandle> LoadedCudaDriver::kernel(std::string_view module_name, std::string_view ptx,
                                             std::string_view entry) {
  VELUMI_TRY(make_current());
  void* module = nullptr;
  {
    // Held across lookup and load, so two threads asking for the same module can't both load it.
    // The key is the name alone: a later call with the same name and other PTX gets the first
    // module. A failed load returns before the insert and can be tried again.
    std::lock_guard lock(modules_mutex_);
    if (auto it = modules_.find(module_name); it != modules_.end()) {
      module = it->second;
    } else {
      const std::string text(ptx);  // the driver reads PTX up to a NUL
      VELUMI_TRY(check(api_->module_load_data(&module, text.c_str()), "cuModuleLoadData"));
      modules_.emplace(std::string(module_name), module);
    }
  }
  void* function = nullptr;
  // Looked up on every call; only modules are cached.
  VELUMI_TRY(check(api_->module_get_function(&function, module, std::string(entry).c_str()), "cuModuleGetFunction"));
  return reinterpret_cast<KernelHandle>(function);
}

Result<void> LoadedCudaDriver::set_function_attribute(KernelHandle kernel, int attribute, int value) {
  return check(api_->func_set_attribute(reinterpret_cast<void*>(kernel), attribute, value), "cuFuncSetAttribute");
}

Result<void> LoadedCudaDriver::launch(KernelHandle kernel, Dim3 grid, Dim3 block, std::uint32_t shared_bytes,
                                      const void* params) {
  VELUMI_TRY(make_current());
  // The kernel takes a single parameter, a block passed by value, so the array has one entry
  // pointing at the caller's bytes. The cast is there because the C signature isn't const.
  void* arguments[] = {const_cast<void*>(params)};
  return check(api_->launch_kernel(reinterpret_cast<void*>(kernel), grid[0], grid[1], grid[2], block[0], block[1],
                                   block[2], shared_bytes, nullptr, arguments, nullptr),
               "cuLaunchKernel");
}

Result<void> LoadedCudaDriver::trim_memory_pool() {
  void* pool = nullptr;
  VELUMI_TRY(check(api_->device_get_mem_pool(&pool, device_), "cuDeviceGetMemPool"));
  // Keeping 0 bytes lets the pool return all memory not in use; live allocations stay.
  return check(api_->mem_pool_trim_to(pool, 0), "cuMemPoolTrimTo");
}

}  // namespace velumi::ml::flux2_klein
