/*
 * Runs the CUDA driver checks against fake driver libraries whose return codes, version and
 * compute capability each test sets first. FakeDriver holds such a library open and points the
 * code under test at the same file, so a script() call decides what the next query sees. A capture
 * sink then shows what check_gpu_support logged, which matters as much as its result, since a
 * refusal falls back to the CPU and the log is where the reason appears. The script lives in the
 * library and stays until the next script() call, so each case sets it before querying.
 */
#include "runtime/cuda/cuda_driver.h"

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "runtime/library/dynamic_library.h"

namespace velumi::runtime {
namespace {

// The build passes this directory in as a macro.
const std::string kFakes = VELUMI_FAKE_LIBRARY_DIR;

// The fake driver, held open so that its script lasts while the code under
// test loads and unloads it.
struct FakeDriver {
  // Members are initialized in declaration order, so path must stay declared before uses, which is
  // built from it. Destruction runs the other way, and the override ends before the library handle
  // goes.
  explicit FakeDriver(const std::string& file = "libfakecuda.so")
      : library(*DynamicLibrary::open(kFakes + "/" + file)), path(kFakes + "/" + file), uses(path) {}

  // The library's own function takes device_get third, ahead of major and minor, while here it
  // follows them so that it can default to 0. A code of 0 means that step succeeds.
  void script(int init, int version, int major, int minor, int device_get = 0, int major_code = 0,
              int minor_code = 0) {
    (*library.symbol<void (*)(int, int, int, int, int, int, int)>("fake_cuda_script"))(
        init, version, device_get, major, minor, major_code, minor_code);
  }
  // Two failing cases in a row on one library each expect a count of 1, so the count has to start
  // again with every script() call.
  int init_calls() { return (*library.symbol<int (*)()>("fake_cuda_init_calls"))(); }

  DynamicLibrary library;
  std::string path;
  cuda::DriverLibraryOverride uses;
};

// The number is major * 1000 + minor * 10, and the last digit is dropped: 12085 gives 12 and 85 /
// 10 = 8, so "12.8". 12999 gives 999 / 10 = 99, a two-digit minor.
TEST(CudaVersion, FormatsMajorAndMinor) {
  for (auto [version, text] : std::vector<std::pair<int, std::string>>{
           {13000, "13.0"}, {12080, "12.8"}, {12085, "12.8"}, {13010, "13.1"}, {12999, "12.99"}, {0, "0.0"}}) {
    EXPECT_EQ(format_cuda_version(version), text) << version;
  }
}

// What the fake driver is told to answer, and the result and log records expected in return, in
// order.
struct GpuCase {
  const char* name;
  int init;
  int version;
  int major;
  int minor;
  bool supported;
  std::vector<std::pair<log::Level, std::string>> logged;
};

TEST(CheckGpuSupport, DecidesAndLogsEachCase) {
  const std::string kOld =
      "NVIDIA driver only supports CUDA 12.8; falling back to CPU. Update your NVIDIA driver to a version that "
      "supports CUDA 13.0 or newer to enable GPU acceleration.";
  // The rows follow the order of the checks: cuInit, then the driver version, then the compute
  // capability. A failure ends the sequence, so an old driver logs one warning, while a GPU below
  // 8.0 first gets the line saying its driver is recent enough. 12999 lies just under the 13000
  // needed, and 8.0 is itself accepted.
  const std::vector<GpuCase> cases{
      {"old driver", 0, 12080, 8, 6, false, {{log::Level::warn, kOld}}},
      {"12999", 0, 12999, 8, 6, false,
       {{log::Level::warn,
         "NVIDIA driver only supports CUDA 12.99; falling back to CPU. Update your NVIDIA driver to a version that "
         "supports CUDA 13.0 or newer to enable GPU acceleration."}}},
      {"turing", 0, 13000, 7, 5, false,
       {{log::Level::info, "NVIDIA driver reports CUDA 13.0 support"},
        {log::Level::warn,
         "GPU compute capability 7.5 is below the minimum required 8.0; falling back to CPU. An Ampere (RTX 30xx) or "
         "newer GPU is required for GPU acceleration."}}},
      {"ampere", 0, 13000, 8, 0, true,
       {{log::Level::info, "NVIDIA driver reports CUDA 13.0 support"},
        {log::Level::info, "GPU compute capability: 8.0"}}},
      {"13.1 blackwell", 0, 13010, 12, 0, true,
       {{log::Level::info, "NVIDIA driver reports CUDA 13.1 support"},
        {log::Level::info, "GPU compute capability: 12.0"}}},
      {"init fails", 100, 13010, 8, 0, false,
       {{log::Level::warn,
         "Could not verify NVIDIA driver support for CUDA 13.0: cuInit failed with CUDA driver error code 100; "
         "falling back to CPU."}}},
      {"negative code", -3, 13010, 8, 0, false,
       {{log::Level::warn,
         "Could not verify NVIDIA driver support for CUDA 13.0: cuInit failed with CUDA driver error code -3; "
         "falling back to CPU."}}},
  };
  FakeDriver driver;
  for (const GpuCase& c : cases) {
    driver.script(c.init, c.version, c.major, c.minor);
    // A fresh sink for each case, so that records of the one before are not compared again.
    auto sink = std::make_shared<log::CaptureSink>();
    log::SinkGuard guard(sink);
    EXPECT_EQ(cuda::check_gpu_support(), c.supported) << c.name;
    std::vector<std::pair<log::Level, std::string>> logged;
    for (const log::Record& r : sink->records()) {
      // Other parts of the program may log while the sink is installed; only this target is
      // compared.
      if (r.target != "velumi_runtime::cuda") continue;
      logged.emplace_back(r.level, r.message);
      EXPECT_TRUE(r.fields.empty());
    }
    EXPECT_EQ(logged, c.logged) << c.name;
    if (c.init != 0) {
      EXPECT_EQ(driver.init_calls(), 1) << "the capability query is never reached";
    }
  }
}

// One step fails at a time, in the order cuInit, cuDeviceGet, major, minor, and the message must
// name that step and carry its code unchanged, negative ones included.
TEST(CheckGpuSupport, QueryFailuresNameTheirStep) {
  FakeDriver driver;
  driver.script(0, 13000, 8, 6, /*device_get=*/101);
  EXPECT_EQ(cuda::query_compute_capability().error().to_string(), "cuDeviceGet failed with error code 101");
  driver.script(0, 13000, 8, 6, 0, /*major_code=*/-1);
  EXPECT_EQ(cuda::query_compute_capability().error().to_string(),
            "cuDeviceGetAttribute(MAJOR) failed with error code -1");
  driver.script(0, 13000, 8, 6, 0, 0, /*minor_code=*/2);
  EXPECT_EQ(cuda::query_compute_capability().error().to_string(),
            "cuDeviceGetAttribute(MINOR) failed with error code 2");
  driver.script(999, 13000, 8, 6);
  EXPECT_EQ(cuda::query_compute_capability().error().to_string(), "cuInit failed with error code 999");
  // With every code back at 0 the same queries succeed, so the errors above came from the script.
  driver.script(0, 13000, 8, 6);
  EXPECT_EQ(*cuda::query_compute_capability(), (cuda::ComputeCapability{8, 6}));
  EXPECT_EQ(*cuda::query_driver_version(), 13000);
}

// The driver loads and reports a good version, but one symbol is missing, so only the capability
// query can fail.
TEST(CheckGpuSupport, ADriverWithoutTheAttributeEntryPointFallsBack) {
  FakeDriver driver("libfakecuda_noattr.so");
  driver.script(0, 13000, 8, 6);
  EXPECT_TRUE(cuda::driver_present());
  EXPECT_EQ(*cuda::query_driver_version(), 13000);
  auto capability = cuda::query_compute_capability();
  ASSERT_FALSE(capability);
  EXPECT_EQ(capability.error().message(), "cuDeviceGetAttribute not found");
  // At least two links: the message naming the entry point and a cause beneath it.
  ASSERT_GE(capability.error().chain().size(), 2u);

  auto sink = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(sink);
  EXPECT_FALSE(cuda::check_gpu_support());
  EXPECT_TRUE(sink->contains(log::Level::warn, fmt::format("Could not query GPU compute capability: {}; falling "
                                                           "back to CPU.",
                                                           capability.error().to_string())));
}

// A machine without the driver is an ordinary case for check_gpu_support, which logs nothing. The
// two queries still return errors, each with its own wording for the failed load.
TEST(CheckGpuSupport, NoDriverMeansCpuWithoutAWord) {
  const std::string missing = kFakes + "/libcuda-not-built.so.1";
  cuda::DriverLibraryOverride uses(missing);
  EXPECT_FALSE(cuda::driver_present());
  auto sink = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(sink);
  EXPECT_FALSE(cuda::check_gpu_support());
  EXPECT_TRUE(sink->records().empty());
  auto version = cuda::query_driver_version();
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), fmt::format("failed to load NVIDIA driver library `{}`", missing));
  EXPECT_GE(version.error().chain().size(), 2u);
  auto capability = cuda::query_compute_capability();
  ASSERT_FALSE(capability);
  EXPECT_EQ(capability.error().message(), fmt::format("failed to load `{}`", missing));
}

}  // namespace
}  // namespace velumi::runtime
