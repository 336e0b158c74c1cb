// What large pages and model files that ask for large inputs cost the
// engines, over a real loopback connection, each engine on synthetic weights:
//  - four detection jobs at once, each on its own page, the four pages one
//    small PNG of 4096 × 4096 pixels (a blank page with sparse dots): the page
//    is decoded once for all of them, the engines make no needless copies of
//    it, and the jobs take turns within the application's page-work budget
//    instead of adding up;
//  - a "preprocessor_config.json" asking for a 16384 × 16384 input: the
//    engine does not load, and the log says why, at no cost.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/image/encode.h"
#include "base/log/log.h"
#include "base/memory/freed_memory.h"
#include "base/tests/peak_memory.h"
#include "ml/comic_text_bubble_detector/comic_text_bubble_detector.h"
#include "ml/comic_text_bubble_detector/testing/synthetic_detector.h"
#include "ml/comic_text_detector/testing/synthetic_detector.h"
#include "ml/manga_ocr/manga_ocr.h"
#include "ml/manga_ocr/testing/synthetic_manga_ocr.h"
#include "ml/pp_doclayout_v3/pp_doclayout_v3.h"
#include "ml/pp_doclayout_v3/testing/synthetic_layout.h"
#include "rpc/tests/routes_pipeline_fixture.h"

namespace velumi::rpc {
namespace {

constexpr std::uint32_t kSide = 4096;
constexpr std::uint64_t kPagePixels = std::uint64_t{kSide} * kSide;

using InstallModels = std::function<bool(ml::testing::TempHfCache&)>;

class PipelineMemory : public testing::PipelineRoutesFixture {
 protected:
  // Room for one of these pages' work at a time.
  app::AppRuntimeOptions runtime_options() override {
    return app::AppRuntimeOptions{.page_work_bytes = app::pipeline::page_work_bytes(kSide, kSide)};
  }

  // What `install` writes in a fresh model cache, which is the data root
  // until the next call, and a new open project `name`.
  void models_and_project(const InstallModels& install, const std::string& name) {
    root_.reset();
    models_.reset();
    auto models = ml::testing::TempHfCache::create();
    ASSERT_TRUE(models);
    models_.emplace(std::move(*models));
    ASSERT_TRUE(install(*models_));
    root_.emplace(models_->cache_dir().parent_path().parent_path());
    ASSERT_EQ(post("/projects", fmt::format(R"({{"name":"{}"}})", name)).status, 200);
  }

  std::optional<ml::testing::TempHfCache> models_;
  std::optional<testing::DataRootOverride> root_;
};

// A white RGB page with a black pixel every 97 pixels of every 97th row.
std::vector<std::uint8_t> blank_page_png() {
  image::DecodedImage page{kSide, kSide, image::kRgb8, std::vector<std::uint8_t>(kPagePixels * 3, 255)};
  for (std::uint32_t y = 0; y < kSide; y += 97)
    for (std::uint32_t x = 0; x < kSide; x += 97) {
      std::uint8_t* p = page.pixels.data() + (std::size_t{y} * kSide + x) * 3;
      p[0] = p[1] = p[2] = 0;
    }
  return *image::encode_png(page);
}

TEST_F(PipelineMemory, FourDetectorJobsOnLargePagesTakeTurnsOnOneDecode) {
  struct Row {
    const char* engine;
    InstallModels install;
    // What the four jobs may add to the peak, per page pixel. The decoded
    // page is 3 bytes a pixel. When each job decoded the page itself (twice
    // over: a copy for the cache) and copied it to RGBA and to RGB, and the
    // mask detector's four jobs encoded their page-sized masks at once,
    // these were 60 and 22; now 30 and 4.
    std::uint64_t bytes_per_pixel;
  };
  const std::vector<Row> rows = {
      {"comic-text-detector",
       [](ml::testing::TempHfCache& models) {
         return bool(ml::comic_text_detector::testing::add_synthetic_detector(models, 5));
       },
       40},
      {"pp-doclayout-v3",
       [](ml::testing::TempHfCache& models) {
         return bool(ml::pp_doclayout_v3::testing::add_synthetic_layout_model(
             models, ml::pp_doclayout_v3::testing::tiny_layout_config(),
             ml::pp_doclayout_v3::testing::tiny_layout_preprocessor(), 4));
       },
       8},
  };
  const std::vector<std::uint8_t> png = blank_page_png();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.engine);
    ASSERT_NO_FATAL_FAILURE(models_and_project(row.install, "Large"));
    httplib::MultipartFormDataItems files;
    for (int i = 0; i < 4; ++i)
      files.push_back({"file", std::string(png.begin(), png.end()), fmt::format("{:03}.png", i), "image/png"});
    auto client = running_.client();
    client.set_read_timeout(120, 0);
    auto imported = client.Post("/api/v1/pages", files);
    ASSERT_TRUE(imported);
    ASSERT_EQ(imported->status, 200) << imported->body;

    auto job_on = [&](const core::PageId& page) {
      return start(fmt::format(R"({{"steps":["{}"],"pages":["{}"]}})", row.engine, page.to_string()));
    };
    // The engine is loaded (and cached) by a job on a small page first: the
    // peak below is the pages' alone.
    const std::vector<core::PageId> pages = app().current_project()->scene().pages.keys();
    const std::string warm = job_on(add_source_page(64, 64));
    EXPECT_EQ(wait_finished(warm).status, app::JobStatus::completed);

    // What earlier rows freed goes back first, so that it is not reused unseen.
    release_idle_memory();
    const velumi::testing::PeakMemory peak;
    std::vector<std::string> ids;
    for (const core::PageId& page : pages) ids.push_back(job_on(page));
    for (const std::string& id : ids) EXPECT_EQ(wait_finished(id).status, app::JobStatus::completed);
    EXPECT_LT(peak.growth_bytes(), row.bytes_per_pixel * kPagePixels);
    EXPECT_EQ(meta_status(), 200);
    ASSERT_EQ(del("/projects/large").status, 204);
  }
}

// The three models whose "preprocessor_config.json" sets the network's input
// size, each asked for 16384 × 16384 (over 6 GB of memory on the detector,
// on these small weights too): the load is refused before any page is read.
TEST_F(PipelineMemory, ModelFilesAskingForHugeInputsAreRefusedAtLoad) {
  namespace ctbd = ml::comic_text_bubble_detector;
  namespace layout = ml::pp_doclayout_v3;
  struct Row {
    const char* engine;
    InstallModels install;
    const char* refusal;
  };
  const std::vector<Row> rows = {
      {"comic-text-bubble-detector",
       [](ml::testing::TempHfCache& models) {
         auto pre = ctbd::testing::tiny_detector_preprocessor();
         pre.size = {16384, 16384};
         return bool(ctbd::testing::add_synthetic_detector_model(models, ctbd::testing::tiny_detector_config(), pre, 9));
       },
       "unsupported detector input size 16384 × 16384: the network was trained at 640 × 640 and takes at most "
       "1638400 pixels"},
      {"pp-doclayout-v3",
       [](ml::testing::TempHfCache& models) {
         auto pre = layout::testing::tiny_layout_preprocessor();
         pre.size = {16384, 16384};
         return bool(layout::testing::add_synthetic_layout_model(models, layout::testing::tiny_layout_config(), pre, 4));
       },
       "unsupported layout model input size 16384 × 16384: the network was trained at 800 × 800 and takes at most "
       "2560000 pixels"},
      {"manga-ocr",
       [](ml::testing::TempHfCache& models) {
         const std::string asks =
             R"({"size": 16384, "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5], "do_resize": true,)"
             R"( "do_normalize": true})";
         return ml::manga_ocr::testing::add_synthetic_manga_ocr(models, {}, 5) &&
                models.add_file(ml::manga_ocr::kRepository, ml::manga_ocr::kPreprocessorFile,
                                std::vector<std::uint8_t>(asks.begin(), asks.end()));
       },
       "preprocessor size 16384 does not match the encoder's image size 32"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.engine);
    ASSERT_NO_FATAL_FAILURE(models_and_project(row.install, "Asks"));
    add_source_page(64, 64, {testing::text_node(1, "テスト")});

    // The detector loads on a thread of its own, which logs why it could
    // not; the others' loads fail the step, which logs its warning.
    auto capture = std::make_shared<log::CaptureSink>();
    log::SinkGuard guard(capture);
    const velumi::testing::PeakMemory peak;
    const std::string id = start(fmt::format(R"({{"steps":["{}"]}})", row.engine));
    EXPECT_EQ(wait_finished(id).status, app::JobStatus::completed_with_errors);
    EXPECT_LT(peak.growth_bytes(), std::uint64_t{256} << 20);
    EXPECT_TRUE(std::ranges::any_of(capture->records(), [&](const log::Record& r) {
      return r.message.find(row.refusal) != std::string::npos;
    }));
    EXPECT_EQ(meta_status(), 200);
    ASSERT_EQ(del("/projects/asks").status, 204);
  }
}

}  // namespace
}  // namespace velumi::rpc
