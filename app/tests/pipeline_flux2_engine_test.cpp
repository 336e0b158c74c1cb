// The "flux2-klein" engine's loading: the two model files in order from the
// model cache, their errors unchanged, and the job's CPU-only flag reaching
// the model's choice of device.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/flux2_klein_engine.h"
#include "app/tests/support/data_root_override.h"
#include "base/log/log.h"
#include "ml/common/device/compute_device.h"
#include "ml/flux2_klein/testing/synthetic_flux2.h"

namespace velumi::app::pipeline::engines {
namespace {

TEST(Flux2KleinEngineLoading, FilesComeInOrderAndTheCpuFlagReachesTheDeviceChoice) {
  auto cache = ml::testing::TempHfCache::create();
  ASSERT_TRUE(cache);
  testing::DataRootOverride root(cache->cache_dir().parent_path().parent_path());

  auto nothing = flux2_klein_engine().load(nullptr, true);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(),
            "HF model file `unsloth/FLUX.2-klein-4B-GGUF/flux-2-klein-4b-Q4_K_M.gguf` is not in the local cache");

  // The registry's loader builds the model's fixed autoencoder, which the
  // narrow synthetic file does not fit: the load gets that far, past the
  // choice of device. Without a usable GPU (this build's tensor engine has
  // no CUDA) the device selector warns exactly when it was asked for one.
  auto paths = ml::testing::add_synthetic_flux2(*cache, 5);
  ASSERT_TRUE(paths) << paths.error().to_string();
  for (bool cpu_only : {true, false}) {
    SCOPED_TRACE(cpu_only);
    auto sink = std::make_shared<log::CaptureSink>();
    log::SinkGuard guard(sink);
    auto loaded = flux2_klein_engine().load(nullptr, cpu_only);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "failed to load Flux2 VAE from " + paths->vae.string());
    EXPECT_EQ(sink->contains(log::Level::warn, ml::kNoGpuWarning), !cpu_only);
  }

  // With the narrow plan the same files load, on the device the flag picks.
  for (bool cpu_only : {true, false}) {
    SCOPED_TRACE(cpu_only);
    std::vector<bool> asked;
    auto options = ml::testing::synthetic_flux2_load_options();
    options.choose_device = [&](bool cpu) -> Result<ml::ComputeDevice> {
      asked.push_back(cpu);
      return ml::ComputeDevice::cpu();
    };
    auto engine = Flux2KleinEngine::load_from(ml::cached_hf_files(cache->cache_dir()), cpu_only, options);
    ASSERT_TRUE(engine) << engine.error().to_string();
    EXPECT_EQ(asked, std::vector<bool>{cpu_only});
  }
}

}  // namespace
}  // namespace velumi::app::pipeline::engines
