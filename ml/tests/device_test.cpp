/*
 * Checks how a compute device is chosen and which weight type follows from it, with scripted
 * answers in place of a real GPU. The fixture builds selectors from two callbacks, one saying
 * whether a GPU is usable and one creating the device, and counts their calls. A capturing log
 * sink lets the tests count warnings as well. The callbacks hold a pointer to the fixture, so a
 * selector must not outlive its test.
 */
#include "ml/common/device/compute_device.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "ml/common/device/precision.h"
#include "runtime/zluda/zluda_active.h"

namespace velumi::ml {
namespace {

TEST(Precision, WeightTypeFollowsDeviceAndZludaFlag) {
  struct Row {
    ComputeDevice device;
    bool zluda;
    DType expected;
  };
  // BF16 is expected only for CUDA, real or simulated, with the flag off; the CPU gets F32 either
  // way.
  for (const Row& row : {Row{ComputeDevice::cpu(), false, DType::f32}, Row{ComputeDevice::cpu(), true, DType::f32},
                         Row{ComputeDevice::cuda(0), false, DType::bf16}, Row{ComputeDevice::cuda(0), true, DType::f32},
                         Row{ComputeDevice::simulated_cuda(), false, DType::bf16},
                         Row{ComputeDevice::simulated_cuda(), true, DType::f32}}) {
    EXPECT_EQ(model_dtype_for_device(row.device, row.zluda), row.expected) << row.device.to_string() << row.zluda;
    // The call below passes no flag, so the override has to be in force while it runs.
    runtime::zluda::ActiveFlagOverride flag(row.zluda);
    EXPECT_EQ(model_dtype_for_device(row.device), row.expected) << row.device.to_string() << row.zluda;
  }
}

class DeviceSelectorTest : public ::testing::Test {
 protected:
  // Declared before the guard, which is initialised from it; members are destroyed in reverse
  // order, so the guard goes first.
  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard_{sink_};
  std::atomic<int> checks_{0};
  std::atomic<int> creations_{0};

  // The created result is captured by value, so the selector can return it after this function
  // ends, whether it is a device or an error.
  DeviceSelector selector(bool gpu, Result<ComputeDevice> created = ComputeDevice::simulated_cuda(0)) {
    return DeviceSelector(
        [this, gpu] {
          ++checks_;
          return gpu;
        },
        [this, created](int) {
          ++creations_;
          return created;
        });
  }

  std::size_t warnings() const {
    std::size_t n = 0;
    // Level, target and text must all match, so unrelated log records do not disturb the count.
    for (const auto& r : sink_->records())
      if (r.level == log::Level::warn && r.target == "velumi_ml" && r.message == kNoGpuWarning) ++n;
    return n;
  }
};

TEST_F(DeviceSelectorTest, TheGpuMustSuitTheDriverCheckAndTheTensorEngine) {
  struct Row {
    bool driver;
    bool engine;
    bool usable;
    std::size_t engine_warnings;
  };
  for (const Row& row : {Row{false, false, false, 0}, Row{false, true, false, 0}, Row{true, false, false, 1},
                         Row{true, true, true, 0}}) {
    // Rows share one sink, so earlier warnings would otherwise count towards this row.
    sink_->clear();
    int driver_checks = 0;
    EXPECT_EQ(gpu_usable(
                  [&] {
                    ++driver_checks;
                    return row.driver;
                  },
                  row.engine),
              row.usable);
    // The driver is asked exactly once, even when the engine cannot use a GPU.
    EXPECT_EQ(driver_checks, 1);
    std::size_t warned = 0;
    for (const auto& r : sink_->records())
      if (r.level == log::Level::warn && r.message == kEngineWithoutCudaWarning) ++warned;
    EXPECT_EQ(warned, row.engine_warnings);
  }
}

TEST_F(DeviceSelectorTest, ForcedCpuChecksNothingAndLogsNothing) {
  auto s = selector(true);
  // The callback would report a usable GPU, so a CPU result with no checks shows that forcing
  // bypasses it.
  auto device = s.select(true);
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->is_cpu());
  EXPECT_EQ(model_dtype_for_device(*device), DType::f32);
  EXPECT_EQ(checks_, 0);
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(DeviceSelectorTest, WithoutGpuEveryLoadWarnsButTheCheckRunsOnce) {
  EXPECT_EQ(kNoGpuWarning.size(), 179u);
  auto s = selector(false);
  EXPECT_TRUE(s.select(false)->is_cpu());
  EXPECT_TRUE(s.select(false)->is_cpu());
  // The answer is kept after the first call, while the warning is repeated on each load.
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(warnings(), 2u);
}

TEST_F(DeviceSelectorTest, UsableGpuGivesCudaAndAFailedCreationIsAnError) {
  auto s = selector(true);
  auto device = s.select(false);
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->is_cuda());
  EXPECT_EQ(device->ordinal(), 0);

  // A GPU that is reported usable but cannot be created gives the creation error unchanged, with
  // no fallback to the CPU.
  auto broken = selector(true, fail("CUDA driver error"));
  auto failed = broken.select(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "CUDA driver error");
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(DeviceSelectorTest, ConcurrentFirstCallsRunTheCheckOnce) {
  DeviceSelector s(
      [this] {
        ++checks_;
        // Holds the first check open so that other threads can arrive while it is still running.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return true;
      },
      [](int ordinal) -> Result<ComputeDevice> { return ComputeDevice::simulated_cuda(ordinal); });
  std::vector<std::thread> threads;
  std::atomic<int> cuda{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (auto d = s.select(false); d && d->is_cuda()) ++cuda;
    });
  // Joining first makes the counts final and keeps the captured locals alive for the threads.
  for (auto& t : threads) t.join();
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(cuda, 8);
}

TEST(ComputeDevice, ProcessSelectorFallsBackToCpuOnThisBuild) {
  EXPECT_TRUE(device(true)->is_cpu());
  auto chosen = device(false);
  ASSERT_TRUE(chosen);  // this build's tensor engine has no CUDA
  EXPECT_TRUE(chosen->is_cpu());
  EXPECT_EQ(ComputeDevice::simulated_cuda(1).to_string(), "cuda:1 (simulated)");
}

}  // namespace
}  // namespace velumi::ml
