// A Stop reaches into the networks: the calling thread's probe is asked
// between the blocks of a forward pass, and the first "stop" ends the pass
// with "cancelled" before its next block.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <atomic>
#include <functional>
#include <thread>

#include "ml/aot_inpainting/aot_model.h"
#include "ml/comic_text_detector/comic_text_detector.h"
#include "ml/comic_text_detector/testing/synthetic_detector.h"
#include "ml/common/testing/recording_weights.h"
#include "ml/lama/lama_model.h"
#include "ml/model_files/model_file_source.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml {
namespace {

TEST(CancelScope, WatchesTheFlagOfTheCallingThreadOnly) {
  EXPECT_TRUE(check_cancelled());  // no scope: nothing stops
  std::atomic<bool> flag{false};
  {
    CancelScope scope(&flag);
    EXPECT_TRUE(check_cancelled());
    flag = true;
    auto stopped = check_cancelled();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().to_string(), "cancelled");
    EXPECT_THROW(throw_if_cancelled(), std::runtime_error);
    {
      CancelScope inner(static_cast<const std::atomic<bool>*>(nullptr));
      EXPECT_TRUE(check_cancelled());  // an inner run nothing can stop
    }
    EXPECT_FALSE(check_cancelled());
    // Another thread has no scope until the probe is carried over.
    const CancelProbe* probe = current_cancel_probe();
    bool other_plain = false, other_carried = false;
    std::thread([&] {
      other_plain = check_cancelled().has_value();
      CancelScope carried(probe);
      other_carried = check_cancelled().has_value();
    }).join();
    EXPECT_TRUE(other_plain);
    EXPECT_FALSE(other_carried);
  }
  EXPECT_TRUE(check_cancelled());
}

// A forward pass of a tiny network under a probe.
struct StoppableNetwork {
  const char* name;
  std::function<Result<at::Tensor>()> forward;
  std::size_t blocks;  // the blocks between which a Stop is heard, at least
};

std::vector<StoppableNetwork> tiny_networks() {
  std::vector<StoppableNetwork> out;
  auto lama = std::make_shared<lama::LamaModel>(
      lama::LamaModel::load(WeightStore(std::make_shared<testing::RecordingWeights>(3), DType::f32, ComputeDevice::cpu()),
                            {.base_channels = 4, .block_count = 3})
          .value());
  out.push_back({"lama", [lama] { return lama->forward(at::rand({1, 3, 24, 24}), at::ones({1, 1, 24, 24})); }, 3 + 3 + 3});
  aot_inpainting::AotInpaintingConfig aot_config{.model_type = "manga-image-translator-aot",
                                                 .input_channels = 4,
                                                 .output_channels = 3,
                                                 .base_channels = 2,
                                                 .num_blocks = 4,
                                                 .dilation_rates = {1, 2, 4, 8},
                                                 .pad_multiple = 8,
                                                 .default_max_side = 1024};
  auto aot = std::make_shared<aot_inpainting::AotInpaintingModel>(
      aot_inpainting::AotInpaintingModel::load(
          WeightStore(std::make_shared<testing::RecordingWeights>(5), DType::f32, ComputeDevice::cpu()), aot_config)
          .value());
  out.push_back({"aot", [aot] { return aot->forward(at::rand({1, 3, 64, 64}) * 2 - 1, at::ones({1, 1, 64, 64})); }, 4});
  // A detector whose layers report failures as exceptions; its three
  // networks at a small input side.
  auto cache = std::make_shared<testing::TempHfCache>(testing::TempHfCache::create().value());
  EXPECT_TRUE(comic_text_detector::testing::add_synthetic_detector(*cache, 5));
  auto detector = std::make_shared<ComicTextDetector>(
      ComicTextDetector::load_on(cached_hf_files(cache->cache_dir()), ComputeDevice::cpu(), true)
          .value()
          .with_input_side(128));
  out.push_back({"comic text detector",
                 [detector, cache]() -> Result<at::Tensor> {
                   const Image page = Image::zeros(96, 64, PixelFormat::rgb8);
                   VELUMI_TRY(comic_text_detector::inference(*detector, page));
                   return at::Tensor();
                 },
                 3});
  return out;
}

TEST(CancelScope, NetworksStopBetweenTheirBlocks) {
  for (const StoppableNetwork& network : tiny_networks()) {
    SCOPED_TRACE(network.name);
    std::size_t asked = 0;
    const CancelProbe count = [&] { return ++asked, false; };
    {
      CancelScope scope(&count);
      auto full = network.forward();
      ASSERT_TRUE(full) << full.error().to_string();
    }
    const std::size_t checks = asked;
    EXPECT_GE(checks, network.blocks);
    // Stop heard midway: the pass ends at that check, running no further block.
    for (std::size_t stop_at : {std::size_t{1}, checks / 2, checks}) {
      asked = 0;
      const CancelProbe stop = [&] { return ++asked >= stop_at; };
      CancelScope scope(&stop);
      auto result = network.forward();
      ASSERT_FALSE(result) << stop_at;
      EXPECT_EQ(result.error().root_cause(), "cancelled");
      EXPECT_EQ(asked, stop_at);
    }
  }
}

}  // namespace
}  // namespace velumi::ml
