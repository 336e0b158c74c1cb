// The anime-text detector around its network: decoding hand-made prediction
// matrices (threshold, page mapping and clamp, suppression, order, the
// mended NaN score), the text blocks, the detector loaded from a model cache
// with full-size synthetic weights (load, error chains, inference, spans and
// the timings event, pages without pixels) and its five model packages.

#include <cmath>
#include <limits>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/tests/scratch_dir.h"
#include "ml/anime_text/anime_text.h"
#include "ml/anime_text/network.h"
#include "ml/anime_text/postprocess.h"
#include "ml/anime_text/testing/synthetic_anime_text.h"
#include "ml/common/trace.h"
#include "runtime/runtime_manager.h"
#include "runtime/testing/fake_hub.h"

namespace velumi::ml::anime_text {
namespace {

using ml::testing::TempHfCache;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One column per anchor: (cx, cy, w, h, score).
struct Anchor {
  float cx, cy, w, h, score;
};

// Lays the anchors out as a channels × anchors matrix. `channels` must be at least 5, because five
// rows are written; a sixth stays zero and serves to provoke the channel check.
at::Tensor predictions_of(const std::vector<Anchor>& anchors, std::int64_t channels = 5) {
  at::Tensor p = at::zeros({channels, static_cast<std::int64_t>(anchors.size())});
  for (std::size_t a = 0; a < anchors.size(); ++a) {
    const Anchor& v = anchors[a];
    const float values[] = {v.cx, v.cy, v.w, v.h, v.score};
    // Indexing a tensor yields a view of the same storage, so the assignment writes into `p`
    // itself.
    for (std::int64_t c = 0; c < 5; ++c) p[c][static_cast<std::int64_t>(a)] = values[c];
  }
  return p;
}

// Builds an expected detection with the label and class that the rows share, from corners in page
// pixels rather than the centre and size an `Anchor` holds.
LabeledDetection text(float x1, float y1, float x2, float y2, float score) {
  return {.label = "text_block", .class_id = 0, .bbox = {x1, y1, x2, y2}, .score = score};
}

// Runs each row through the decoder with confidence 0.25 and suppression 0.45 and compares the
// whole list, so a surplus detection, a wrong order or a coordinate off by one rounding step fails
// the row.
TEST(AnimeTextDecode, ThresholdClampSuppressionAndOrder) {
  const LetterboxGeometry square = letterbox_geometry(640, 640, 640);  // input pixels are page pixels
  // The scale is the smaller of 640 / 800 and 640 / 600. The page is then 640 × 480 in the input,
  // and the 160 spare rows split into 80 above and 80 below.
  const LetterboxGeometry wide = letterbox_geometry(800, 600, 640);    // scale 0.8, pad_y 80
  struct Row {
    const char* what;
    LetterboxGeometry geometry;
    std::vector<Anchor> anchors;
    std::vector<LabeledDetection> expected;
  };
  // In the row with the larger IoU the boxes span 0 to 28 and 10 to 38: they share 19 × 10 pixels,
  // and 190 / 390 is about 0.49, above 0.45. The box past the edge spans 580 to 660 by 280 to 360
  // in the input; less the padding and divided by 0.8, that is 725 to 825 by 250 to 350, and x is
  // cut at 800. The boxes in the padding map to y −87.5 to −37.5 and 662.5 to 712.5, so both edges
  // clamp to 0 or to 600 and no height is left.
  const Row rows[] = {
      {"a score equal to the threshold is kept", square,
       {{100, 100, 20, 10, 0.25f}, {300, 300, 20, 10, 0.2499f}},
       {text(90, 95, 110, 105, 0.25f)}},
      {"non-finite scores never count", square,
       {{100, 100, 20, 10, kNaN}, {300, 300, 20, 10, kInf}, {500, 500, 20, 10, 0.5f}},
       {text(490, 495, 510, 505, 0.5f)}},
      // Pixel-inclusive 18 × 10 of two 29 × 10 boxes: IoU 180 / 400 = 0.45.
      {"an IoU equal to the threshold keeps both", square,
       {{14, 4.5f, 28, 9, 0.9f}, {25, 4.5f, 28, 9, 0.8f}},
       {text(0, 0, 28, 9, 0.9f), text(11, 0, 39, 9, 0.8f)}},
      {"a larger IoU drops the lower box", square,
       {{14, 4.5f, 28, 9, 0.8f}, {24, 4.5f, 28, 9, 0.9f}},
       {text(10, 0, 38, 9, 0.9f)}},
      {"a box past the edge is cut at W", wide,
       {{620, 320, 80, 80, 0.6f}},
       {text(725, 250, 800, 350, 0.6f)}},
      {"a box in the padding collapses", wide,
       {{320, 30, 40, 40, 0.6f}, {320, 630, 40, 40, 0.6f}},
       {}},
      {"a box with NaN extents is dropped", square,
       {{kNaN, 100, 20, 10, 0.6f}},
       {}},
      {"highest score first, equal scores in anchor order", square,
       {{100, 100, 10, 10, 0.5f}, {200, 100, 10, 10, 0.7f}, {300, 100, 10, 10, 0.5f}},
       {text(195, 95, 205, 105, 0.7f), text(95, 95, 105, 105, 0.5f), text(295, 95, 305, 105, 0.5f)}},
  };
  for (const Row& row : rows) {
    auto decoded = decode_detections(predictions_of(row.anchors), row.geometry, 0.25f, 0.45f);
    ASSERT_TRUE(decoded) << row.what << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, row.expected) << row.what;
  }
  // The anchor's score of 1 would pass the threshold, so the failure can come only from the shape:
  // four box values and one score make 5 channels, and 6 are refused rather than cut down.
  auto six = decode_detections(predictions_of({{1, 1, 1, 1, 1}}, 6), square, 0.25f, 0.45f);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().to_string(), "unexpected anime text YOLO prediction channels 6, expected 5");
}

TEST(AnimeTextDecode, OnlyBlocksWiderAndTallerThanOnePixel) {
  // The boxes run from 100 to 101 and from 200 to about 201.01. Decoding keeps both since they
  // have an extent, while the text blocks need more than one pixel each way, so the limit is
  // applied in the second step only.
  const LetterboxGeometry square = letterbox_geometry(640, 640, 640);
  // 1.0 and 1.01 pixels wide after the clamp: both detections, one block.
  auto decoded = decode_detections(predictions_of({{100.5f, 100, 1.0f, 10, 0.9f}, {200.505f, 100, 1.01f, 10, 0.8f}}),
                                   square, 0.25f, 0.45f);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  // Pins the first width to exactly 1, so that its missing block shows the limit to be strict and
  // is not the work of a rounding error.
  EXPECT_EQ((*decoded)[0].bbox[2] - (*decoded)[0].bbox[0], 1.0f);
  const std::vector<TextBlock> blocks = to_text_blocks(*decoded);
  ASSERT_EQ(blocks.size(), 1u);
  TextBlock expected;
  // x and width are taken from the detection because 200.505 and 1.01 have no exact float; y and
  // height, 100 − 5 and 2 × 5, are exact and can be written out.
  expected.x = (*decoded)[1].bbox[0];
  expected.y = 95;
  expected.width = (*decoded)[1].bbox[2] - (*decoded)[1].bbox[0];
  expected.height = 10;
  expected.confidence = 0.8f;
  expected.detector = "anime-text-yolo";
  EXPECT_EQ(blocks[0], expected);

  // Each side is tried at the limit on its own, then a box with its x corners swapped, whose width
  // is −5. The last row has a NaN score and is kept: the conversion looks at the extents and
  // leaves scores to the decoder.
  const std::pair<LabeledDetection, bool> rows[] = {
      {text(0, 0, 1, 5, 0.9f), false},      {text(0, 0, 5, 1, 0.9f), false},  {text(5, 0, 0, 5, 0.9f), false},
      {text(0, 0, 1.01f, 5, 0.9f), true},   {text(0, 0, 5, 5, kNaN), true},
  };
  for (const auto& [detection, kept] : rows)
    EXPECT_EQ(to_text_blocks({detection}).size(), kept ? 1u : 0u) << fmt::format("{}", detection.bbox[2]);
  EXPECT_TRUE(to_text_blocks({}).empty());
}

// --- The detector from a model cache -----------------------------------------

class AnimeTextDetectorFromCache : public ::testing::Test {
 protected:
  // Made before the detector, so removed after it at exit.
  static TempHfCache& cache() {
    // A function-local static is built on first use and shared by the tests of the fixture, so the
    // full-size weights are generated once per process.
    static TempHfCache made = [] {
      TempHfCache created = TempHfCache::create().value();
      // Googletest's fatal assertions return void and cannot be used in this lambda, and without
      // the files no test of the fixture means anything, so the process ends here.
      if (!testing::add_synthetic_anime_text(created, AnimeTextYoloSize::n, 7)) std::abort();
      return created;
    }();
    return made;
  }
  static const AnimeTextDetector& detector() {
    // The call to `cache()` inside the initializer completes the cache first, which gives the
    // destruction order the two statics need.
    static const AnimeTextDetector loaded =
        AnimeTextDetector::load(cached_hf_files(cache().cache_dir()), AnimeTextYoloSize::n, /*cpu_only=*/true).value();
    return loaded;
  }
};

// Fills the bytes with a fixed pattern, so that runs see the same page. As 37 is odd, the values
// repeat only after 256 bytes: byte 1 is 37, and byte 7 is 259 − 256 = 3. The alpha bytes take
// part in the pattern too.
Image test_page(std::uint32_t w, std::uint32_t h) {
  Image page = Image::zeros(w, h, PixelFormat::rgba8);
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 37) % 256);
  return page;
}

// The result points into `records`, so callers keep that vector in a local for as long as they
// read the events; a temporary argument would leave the pointers dangling.
std::vector<const log::Record*> timings_of(const std::vector<log::Record>& records) {
  std::vector<const log::Record*> events;
  for (const auto& record : records)
    if (record.message == "anime text YOLO timings") events.push_back(&record);
  return events;
}

// Follows one detector through its load, a run at the default thresholds, the records of that run
// and two runs with explicit thresholds.
TEST_F(AnimeTextDetectorFromCache, FindsTextBlocksAndLogsItsTimings) {
  std::vector<std::string> fetched;
  // Wraps the cache's file source and notes each request before passing it on. It writes to
  // `fetched` by reference, so that vector must outlive the source.
  ModelFileSource files = [&, cached = cached_hf_files(cache().cache_dir())](std::string_view repo,
                                                                            std::string_view name) {
    fetched.emplace_back(fmt::format("{}/{}", repo, name));
    return cached(repo, name);
  };
  // Loads a detector of its own instead of using the shared one, which an earlier test may have
  // loaded already without this wrapper.
  auto loaded = AnimeTextDetector::load(files, AnimeTextYoloSize::n, true);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // The exact list shows that a load asks for the weights alone, with no configuration file.
  EXPECT_EQ(fetched, (std::vector<std::string>{"brightfen/anime-text-yolo/yolo12n_animetext.safetensors"}));
  EXPECT_EQ(loaded->dtype(), DType::f32);

  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard sink(capture);
  // The spans write at debug level, so the detector's target is opened to debug while the other
  // targets stay at info.
  log::set_filter("info,velumi_ml::anime_text=debug");
  auto found = inference(detector(), test_page(300, 200));
  // Put back before the first fatal assertion, which would leave the test and hand the debug
  // filter on to the tests after it.
  log::set_filter("info");
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(std::tuple(found->width, found->height, found->variant), std::tuple(300u, 200u, AnimeTextYoloSize::n));
  // Keeps the loop below from passing with nothing to check: blocks are made from detections, so
  // there is at least one.
  ASSERT_FALSE(found->text_blocks.empty());
  for (std::size_t i = 0; i < found->detections.size(); ++i) {
    const LabeledDetection& d = found->detections[i];
    EXPECT_EQ(d.label, "text_block");
    EXPECT_GE(d.score, 0.25f);
    EXPECT_TRUE(0 <= d.bbox[0] && d.bbox[0] < d.bbox[2] && d.bbox[2] <= 300) << d.bbox[0] << " " << d.bbox[2];
    EXPECT_TRUE(0 <= d.bbox[1] && d.bbox[1] < d.bbox[3] && d.bbox[3] <= 200) << d.bbox[1] << " " << d.bbox[3];
    // Neighbours may have equal scores, so the order is checked as not rising rather than as
    // strictly falling.
    if (i > 0) {
      EXPECT_GE(found->detections[i - 1].score, d.score);
    }
  }
  EXPECT_EQ(found->text_blocks, to_text_blocks(found->detections));

  std::vector<std::string> messages;
  // The sink collects records of other targets as well; only the detector's own have a known
  // order.
  for (const auto& record : capture->records())
    if (record.target == kLogTarget) messages.push_back(record.message);
  // A span writes its record when it ends. The timings event therefore comes first, written inside
  // both spans, then the inner span's record, then that of `inference` around it.
  EXPECT_EQ(messages, (std::vector<std::string>{"anime text YOLO timings", "inference_with_thresholds", "inference"}));
  const auto records = capture->records();
  const auto events = timings_of(records);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->level, log::Level::info);
  std::vector<std::string> fields;
  for (const auto& field : events[0]->fields) fields.push_back(field.key + "=" + field.value);
  // Fatal, because `pop_back` and the index 4 below rely on five fields.
  ASSERT_EQ(fields.size(), 5u);
  // The last field is the elapsed time, which differs from run to run. It is dropped from the
  // copies here, and its key alone is checked on the event itself.
  fields.pop_back();
  EXPECT_EQ(fields, (std::vector<std::string>{"width=300", "height=200", "variant=n",
                                              fmt::format("detections={}", found->detections.size())}));
  EXPECT_EQ(events[0]->fields[4].key, "total_ms");

  // `inference` is the call with 0.25 and 0.45; nothing reaches 1.01.
  auto explicit_thresholds = inference_with_thresholds(detector(), test_page(300, 200), 0.25f, 0.45f);
  ASSERT_TRUE(explicit_thresholds);
  // Exact equality also asks that two runs over the same page give bit-identical boxes and scores.
  EXPECT_EQ(explicit_thresholds->detections, found->detections);
  auto strict = inference_with_thresholds(detector(), test_page(300, 200), 1.01f, 0.45f);
  // Finding nothing is a success with empty lists, not an error.
  ASSERT_TRUE(strict);
  EXPECT_TRUE(strict->detections.empty());
  EXPECT_TRUE(strict->text_blocks.empty());
}

TEST_F(AnimeTextDetectorFromCache, APageWithoutPixelsFindsNothingAndRunsNoNetwork) {
  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard sink(capture);
  TensorTrace trace;
  TraceGuard guard(trace);
  // One page lacks width and the other height, in different pixel formats, so a guard that looked
  // at one side only would fail.
  for (const Image& page : {Image{0, 500, PixelFormat::rgb8, {}}, Image{7, 0, PixelFormat::rgba8, {}}}) {
    auto found = inference(detector(), page);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_TRUE(found->detections.empty());
    EXPECT_TRUE(found->text_blocks.empty());
    // The page size is reported as given, even when one side of it is 0 and the other is not.
    EXPECT_EQ(std::pair(found->width, found->height), std::pair(page.width, page.height));
  }
  // The guard makes `trace` the place where tensors are recorded during both calls; no name in it
  // means that no traced step ran.
  EXPECT_TRUE(trace.names().empty());
  const auto records = capture->records();
  const auto events = timings_of(records);
  ASSERT_EQ(events.size(), 2u);
  // Field 3 is the detection count, after width, height and variant. The event is written for
  // empty pages too, once per call.
  for (const auto* event : events) EXPECT_EQ(event->fields[3].value, "0");
}

TEST_F(AnimeTextDetectorFromCache, OnACudaDeviceTheNetworkRunsInBf16) {
  // Takes the same cached file as the shared detector, which cannot serve here because it was
  // loaded for the CPU.
  auto loaded = AnimeTextDetector::load_on(cached_hf_files(cache().cache_dir()), AnimeTextYoloSize::n,
                                           ComputeDevice::simulated_cuda());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->dtype(), DType::bf16);
  // Looks at a weight of the network itself, since `dtype()` could report BF16 over weights that
  // were never converted.
  EXPECT_EQ(loaded->network().m0.conv.weight.scalar_type(), at::kBFloat16);
  auto found = inference(*loaded, test_page(120, 90));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(std::pair(found->width, found->height), std::pair(120u, 90u));
}

// Works on a cache of its own that starts empty and gains one file per step, so the order of the
// steps matters: each expected message depends on what the cache holds by then.
TEST(AnimeTextDetectorLoading, ErrorChains) {
  auto cache = TempHfCache::create().value();
  const ModelFileSource files = cached_hf_files(cache.cache_dir());
  auto missing = AnimeTextDetector::load(files, AnimeTextYoloSize::n, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "failed to download yolo12n_animetext.safetensors from brightfen/anime-text-yolo: HF model file "
            "`brightfen/anime-text-yolo/yolo12n_animetext.safetensors` is not in the local cache");

  // Three bytes cannot even hold the 8-byte header length a safetensors file starts with, so
  // reading fails before any tensor is looked up.
  const auto garbage = cache.add_file(kRepository, "yolo12n_animetext.safetensors", {1, 2, 3}).value();
  auto unreadable = AnimeTextDetector::load(files, AnimeTextYoloSize::n, true);
  ASSERT_FALSE(unreadable);
  // Only the context in front is compared; what follows is the file reader's own message.
  EXPECT_TRUE(unreadable.error().to_string().starts_with(
      fmt::format("failed to load anime text YOLO n weights from {}: ", garbage.string())))
      << unreadable.error().to_string();

  // The n file asked for as s fails at the stem's kernel.
  const auto n_file = testing::add_synthetic_anime_text(cache, AnimeTextYoloSize::n, 1).value();
  const auto as_s = cache.add_file(kRepository, "yolo12s_animetext.safetensors",
                                   ml::testing::encode_safetensors(testing::anime_text_weights(AnimeTextYoloSize::n, 1)))
                        .value();
  auto other = AnimeTextDetector::load(files, AnimeTextYoloSize::s, true);
  ASSERT_FALSE(other);
  // The first shape is what the s network asks for, 32 output channels, and the second what the
  // file holds, the 16 of n. The chain names the s file, so the reader sees which file is wrong.
  EXPECT_EQ(other.error().to_string(),
            fmt::format("failed to load anime text YOLO s weights from {}: {}", as_s.string(),
                        shape_mismatch_error("model.0.conv.weight", Shape{32, 3, 3, 3}, Shape{16, 3, 3, 3})
                            .to_string()));
  // The mislabelled s file beside it does not disturb a load of n, which reads only its own file.
  EXPECT_TRUE(AnimeTextDetector::load(files, AnimeTextYoloSize::n, true)) << n_file;
}

TEST(AnimeTextPackages, FiveRowsAndOnlyTheInstalledOneAnswersTrue) {
  const auto packages = model_packages();
  // Fatal, because the loop indexes `kAllSizes` by package position and the steps below use
  // `packages[0]` and `packages[1]`.
  ASSERT_EQ(packages.size(), 5u);
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const auto size = kAllSizes[i];
    EXPECT_EQ(packages[i].id, fmt::format("model:anime-text-yolo:yolo12{}", size_letter(size)));
    // The order numbers are consecutive, 118 for the first size to 122 for the fifth, so the
    // packages stay together in the registry.
    EXPECT_EQ(packages[i].order, 118u + i);
    EXPECT_EQ(packages[i].repository, "brightfen/anime-text-yolo");
    EXPECT_EQ(packages[i].file_name, weight_file_name(size));
    EXPECT_TRUE(packages[i].model_package);
    EXPECT_FALSE(packages[i].prepare_at_startup);
  }

  ScratchDir dir;
  velumi::testing::FakeHttpServer hub;
  // In place before the runtime is built, so that its downloads go to the local server instead of
  // the public hub.
  velumi::testing::HubEndpointOverride endpoint(hub.url());
  // Only the n file is served. Its content is plain text, not safetensors, which is enough because
  // installing fetches the file without parsing it.
  velumi::testing::serve_hub_file(hub, {.repository = "brightfen/anime-text-yolo",
                                        .file_name = "yolo12n_animetext.safetensors", .content = "weights"});
  auto runtime = runtime::build_runtime_manager(
      dir.path(), true, runtime::HttpSettings{std::chrono::seconds(2), std::chrono::seconds(5), 0});
  ASSERT_TRUE(runtime) << runtime.error().to_string();
  // The starting point: with nothing downloaded, no size counts as installed, so the answer after
  // the installation is due to that step.
  for (const auto& p : packages) EXPECT_FALSE(is_installed(p, dir.path())) << p.id;
  auto installed = install(packages[0], hf_model_files((*runtime)->downloads()));
  ASSERT_TRUE(installed) << installed.error().to_string();
  // One id ends in "yolo12n", so the comparison expects true for that package and false for the
  // other four, although they share a repository with it.
  for (const auto& p : packages) EXPECT_EQ(is_installed(p, dir.path()), p.id.ends_with("yolo12n")) << p.id;
  // Installing what is cached asks the hub nothing.
  hub.clear_log();
  EXPECT_TRUE(install(packages[0], hf_model_files((*runtime)->downloads())));
  EXPECT_TRUE(hub.requests().empty());
  // Another size is not on the hub: its installation fails.
  EXPECT_FALSE(install(packages[1], hf_model_files((*runtime)->downloads())));
}

}  // namespace
}  // namespace velumi::ml::anime_text
