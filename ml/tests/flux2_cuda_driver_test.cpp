// The run-time binding of the CUDA driver against a scripted driver library:
// what each call passes, the module loaded once, errors with their codes.

#include <gtest/gtest.h>

#include "ml/flux2_klein/flash_attention.h"
#include "ml/flux2_klein/loaded_cuda_driver.h"
#include "runtime/library/dynamic_library.h"

namespace velumi::ml::flux2_klein {
namespace {

class LoadedCudaDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Our own handle keeps the fake, and its log, loaded for the test.
    auto library = runtime::DynamicLibrary::open(VELUMI_FAKE_CUDA_KERNELS);
    ASSERT_TRUE(library) << library.error().to_string();
    fake_ = std::move(*library);
    log_ = *fake_.symbol<const char* (*)()>("fake_cuda_log");
    (*fake_.symbol<void (*)()>("fake_cuda_reset"))();
  }
  std::string log() const { return log_(); }

  runtime::DynamicLibrary fake_;
  const char* (*log_)() = nullptr;
};

TEST_F(LoadedCudaDriverTest, FlashForwardReachesTheDriverInOrder) {
  auto driver = LoadedCudaDriver::open(VELUMI_FAKE_CUDA_KERNELS, 1);
  ASSERT_TRUE(driver) << driver.error().to_string();
  const FlashTensor q{c10::ScalarType::BFloat16, 0x1A0, {1, 256, 2, 128}, {65536, 256, 128, 1}};
  for (int call = 0; call < 2; ++call) {
    auto out = flash_attention_forward_cuda({.scale = 0.1f}, **driver, "// kernels\n.version 9.0", q, q, q);
    ASSERT_TRUE(out) << out.error().to_string();
  }
  ASSERT_TRUE((*driver)->trim_memory_pool());
  // Device 1 is handle 41 in the fake; the second call reuses the module.
  const std::string one_call =
      "alloc 131072\n"
      "alloc 262144\n"
      "memset 0x{:x} 0 262144\n"
      "attribute 75 device 41\n"
      "attribute 76 device 41\n"
      "{}"
      "function flash_fwd_hdim128_bf16_block32_even\n"
      "function attribute 8 49152\n"
      "launch (2, 1, 2) (128, 1, 1) 49152 first byte 160\n"
      "free 0x{:x}\n";
  const std::string expected = fmt::format(fmt::runtime(one_call), 0x2000, "load module // kernels\n.version 9.0\n", 0x2000) +
                               fmt::format(fmt::runtime(one_call), 0x4000, "", 0x4000) + "trim pool to 0\n";
  EXPECT_EQ(log(), expected);
}

TEST_F(LoadedCudaDriverTest, DriverErrorsCarryTheirCall) {
  auto driver = LoadedCudaDriver::open(VELUMI_FAKE_CUDA_KERNELS, 0);
  ASSERT_TRUE(driver);
  auto empty = (*driver)->allocate(0, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "CUDA driver call cuMemAllocAsync failed with error code 2");

  auto missing = LoadedCudaDriver::open("/nonexistent/libcuda.so.1", 0);
  ASSERT_FALSE(missing);
}

}  // namespace
}  // namespace velumi::ml::flux2_klein
