#pragma once
// What an engine's run reads, for engine tests: a blob store in a scratch
// folder holding the page's source image, the services a run context names,
// and running an engine on one page of a scene.
//
//   class MyEngineTest : public testing::EngineRunFixture {
//     void SetUp() override { store_source(my_page()); }
//   };
//   auto ops = run(engine, scene_with({page_with(pid(1), {source_node(), ...})}));

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "app/pipeline/engine/engine.h"
#include "app/services/app_subsystems.h"
#include "app/store/blob_store.h"
#include "base/image/decode.h"
#include "base/tests/scratch_dir.h"
#include "core/tests/scene_fixtures.h"

namespace velumi::app::testing {

class EngineRunFixture : public ::testing::Test {
 protected:
  // Opens the blob store and stores `source` as the page's source image.
  void store_source(const store::DecodedImage& source) {
    auto blobs = store::BlobStore::open(scratch_.path() / "blobs");
    ASSERT_TRUE(blobs);
    blobs_.emplace(std::move(*blobs));
    source_ = blobs_->put_rgba_image(source).value();
    source_width_ = source.width;
    source_height_ = source.height;
  }

  // Node 1: the stored source image.
  core::Node source_node() const {
    return core::Node{core::testing::nid(1), core::Transform{}, true,
                      core::ImageData{core::ImageRole::source, source_, 1.0f, source_width_, source_height_,
                                      std::nullopt}};
  }

  Result<std::vector<core::Op>> run(const pipeline::Engine& engine, const core::Scene& scene,
                                    core::PageId page = core::testing::pid(1)) {
    pipeline::EngineCtx ctx{scene, *blobs_, runtime_, cancel_, options_, llm_, fonts_, page};
    return engine.run(ctx);
  }

  // A stored mask decoded again, first channel only: the image of the
  // source's size, else a test failure and an empty list.
  std::vector<std::uint8_t> stored_gray(const core::BlobRef& ref) const {
    auto bytes = blobs_->read(ref);
    EXPECT_TRUE(bytes);
    if (!bytes) return {};
    auto image = image::decode_image(*bytes);
    EXPECT_TRUE(image) << image.error().to_string();
    if (!image) return {};
    store::DecodedImage rgba = store::to_rgba8(*image);
    EXPECT_EQ(std::pair(rgba.width, rgba.height), std::pair(source_width_, source_height_));
    std::vector<std::uint8_t> gray(std::size_t(rgba.width) * rgba.height);
    for (std::size_t i = 0; i < gray.size(); ++i) gray[i] = rgba.pixels[i * 4];
    return gray;
  }

  // The scene after `ops` as one batch.
  static core::Scene applied(core::Scene scene, std::vector<core::Op> ops) {
    core::Op batch = core::Op::Batch{std::move(ops), "engine: page 1"};
    auto result = scene.apply(batch);
    EXPECT_TRUE(result) << result.error().to_string();
    return scene;
  }

  ScratchDir scratch_;
  std::optional<store::BlobStore> blobs_;
  core::BlobRef source_;
  std::uint32_t source_width_ = 0;
  std::uint32_t source_height_ = 0;
  std::shared_ptr<runtime::RuntimeManager> runtime_;
  std::atomic<bool> cancel_{false};
  pipeline::PipelineOptions options_;
  LlmManager llm_;
  FontBook fonts_;
};

}  // namespace velumi::app::testing
