// The comic text detector's networks on full-size synthetic weights: the
// module trees of the UNet and DBNet heads, loading from the model cache, a
// forward pass at S = 64 compared with a PyTorch reference built from the
// same files (ref/ctd_networks_ref.py), and the two inference roads.

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/tests/missing_environment.h"
#include "ml/comic_text_detector/boxes.h"
#include "ml/comic_text_detector/comic_text_detector.h"
#include "ml/comic_text_detector/network.h"
#include "ml/comic_text_detector/testing/synthetic_detector.h"
#include "ml/common/testing/recording_weights.h"
#include "ml/common/trace.h"
#include "ml/common/weights/safetensors_file.h"
#include "ml/tests/support/edited_weights.h"
#include "runtime/hf_cache.h"

namespace velumi::ml::comic_text_detector {
namespace {

using ml::testing::EditedWeights;
using ml::testing::RecordingWeights;
using ml::testing::TempHfCache;

// Loads one head from a CPU store whose backend can withhold one named tensor or present another
// with a different shape. The loader's result is returned unchanged, so a test can check for
// success or read the error.
template <class Loader>
auto load_edited(Loader load, std::string missing, std::string reshaped = {}, Shape shape = {}) {
  auto backend = std::make_shared<EditedWeights>(std::move(missing), std::move(reshaped), std::move(shape));
  return load(WeightStore(backend, DType::f32, ComputeDevice::cpu()));
}

// Name and shape must both match, whatever the position in the list. A false result can therefore
// mean that the tensor is absent or that it is requested with another shape.
bool requested(const std::vector<ml::testing::NamedShape>& shapes, const std::string& name, const Shape& shape) {
  return std::ranges::find(shapes, ml::testing::NamedShape{name, shape}) != shapes.end();
}

TEST(UnetDbnetLoading, WeightNamesAndFailures) {
  const auto unet = testing::unet_weight_specs();
  // Checking the front and the back of the list pins where the load order begins and ends, not
  // just which names occur.
  EXPECT_EQ(unet.front(), (ml::testing::NamedShape{"down_conv1.conv.cv1.conv.weight", {256, 512, 1, 1}}));
  EXPECT_TRUE(requested(unet, "upconv2.conv.1.weight", {512, 256, 4, 4}));
  EXPECT_TRUE(requested(unet, "upconv5.conv.0.cv1.conv.weight", {64, 192, 1, 1}));
  EXPECT_EQ(unet.back(), (ml::testing::NamedShape{"upconv6.0.weight", {64, 1, 4, 4}}));
  EXPECT_FALSE(requested(unet, "upconv1.conv.1.weight", {512, 256, 4, 4}));

  const auto dbnet = testing::dbnet_weight_specs();
  EXPECT_TRUE(requested(dbnet, "upconv3.conv.0.cv1.conv.weight", {256, 512, 1, 1}));
  EXPECT_TRUE(requested(dbnet, "upconv3.conv.0.m.0.cv2.bn.running_var", {256}));
  EXPECT_TRUE(requested(dbnet, "upconv3.conv.1.weight", {512, 256, 4, 4}));
  EXPECT_TRUE(requested(dbnet, "upconv4.conv.2.bias", {128}));
  EXPECT_TRUE(requested(dbnet, "conv.0.bias", {64}));
  EXPECT_TRUE(requested(dbnet, "binarize.0.bias", {16}));
  EXPECT_TRUE(requested(dbnet, "binarize.6.weight", {16, 1, 2, 2}));
  EXPECT_TRUE(requested(dbnet, "thresh.4.running_mean", {16}));
  // Searched by name alone, because no shape of this tensor may be requested.
  EXPECT_FALSE(std::ranges::any_of(dbnet, [](const auto& s) { return s.name == "thresh.0.bias"; }));

  auto load_unet = [](const WeightStore& w) { return load_unet_mask_head(w); };
  auto load_db = [](const WeightStore& w) { return load_dbnet(w); };
  EXPECT_TRUE(load_edited(load_unet, ""));
  EXPECT_FALSE(load_edited(load_unet, "upconv6.0.weight"));
  // The tensor is present but has another shape, which fails the load just as an absent one does.
  EXPECT_FALSE(load_edited(load_unet, "", "upconv4.conv.0.cv3.conv.weight", {256, 254, 1, 1}));
  // thresh.0.bias is not needed, so withholding it changes nothing. Its counterpart
  // binarize.0.bias is required, as the loop below shows.
  EXPECT_TRUE(load_edited(load_db, "thresh.0.bias"));
  for (const char* name : {"binarize.0.bias", "conv.0.bias"}) {
    auto failed = load_edited(load_db, name);
    ASSERT_FALSE(failed) << name;
    // The loader has to pass on the missing-tensor error for exactly this name, without wrapping
    // it in further text.
    EXPECT_EQ(failed.error().to_string(), missing_tensor_error(name).to_string());
  }
}

// One cache with the three synthetic files for every test of this file.
class ComicTextDetectorNetworks : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite, so the full-size files are
  // written a single time.
  static void SetUpTestSuite() {
    auto created = TempHfCache::create();
    ASSERT_TRUE(created);
    // Moved to the heap because the cache has to outlive this function and still be destroyed at a
    // chosen moment, in TearDownTestSuite.
    cache_ = new TempHfCache(std::move(*created));
    ASSERT_TRUE(testing::add_synthetic_detector(*cache_, 5));
  }
  static void TearDownTestSuite() {
    delete cache_;
    cache_ = nullptr;
  }

  // name has to be one of the files put into the cache during set-up, since the lookup result is
  // dereferenced directly.
  static std::filesystem::path file(std::string_view name) {
    return *runtime::find_cached_hf_file(cache_->cache_dir(), kRepository, name);
  }

  // Static because GoogleTest builds a new fixture object for each test, while the cache is shared
  // by them.
  static TempHfCache* cache_;
};

TempHfCache* ComicTextDetectorNetworks::cache_ = nullptr;

TEST_F(ComicTextDetectorNetworks, ForwardMatchesPyTorchAtSide64) {
  // Keeps autograd from recording the passes, so no graph or intermediate results are held for a
  // backward step.
  at::NoGradGuard no_grad;
  auto detector = ComicTextDetector::load_on(cached_hf_files(cache_->cache_dir()), ComputeDevice::cpu(), true);
  ASSERT_TRUE(detector) << detector.error().to_string();
  EXPECT_EQ(detector->dtype(), DType::f32);
  const auto& nets = detector->networks();

  at::Tensor x = ml::testing::synthetic_tensor({"input", {1, 3, 64, 64}}, 9, 0.5f) + 0.5;
  TensorTrace trace;
  at::Tensor predictions, mask, map;
  // Declared outside the block below so that the results outlive the trace guard.
  std::vector<at::Tensor> features;
  {
    // Recording is active only within this block; the checks and the reference comparison further
    // down are not traced.
    TraceGuard guard(trace);
    auto yolo = nets.yolo.forward(x);
    ASSERT_TRUE(yolo) << yolo.error().to_string();
    auto unet = nets.unet.forward(yolo->features);
    ASSERT_TRUE(unet) << unet.error().to_string();
    // is_same compares identity, not values: the UNet hands on the detector's own feature tensors
    // 1 and 2 without copying them.
    EXPECT_TRUE(unet->a1.is_same(yolo->features[1]));
    EXPECT_TRUE(unet->a2.is_same(yolo->features[2]));
    auto db = nets.dbnet->forward(unet->a1, unet->a2, unet->a3);
    ASSERT_TRUE(db) << db.error().to_string();
    predictions = yolo->predictions, features = yolo->features, mask = unet->mask, map = *db;
  }
  // A side of 64 gives grids of 8 × 8, 4 × 4 and 2 × 2 at strides 8, 16 and 32. That is 64 + 16 +
  // 4 = 84 cells with three predictions each, so 252 rows.
  EXPECT_EQ(predictions.sizes(), (at::IntArrayRef{1, 3 * (64 + 16 + 4), 7}));
  // The sides are 64 divided by 4, 8, 16, 32 and 32: the last two features have the same size.
  const std::int64_t sides[5] = {16, 8, 4, 2, 2}, channels[5] = {64, 128, 256, 512, 512};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(features[i].sizes(), (at::IntArrayRef{1, channels[i], sides[i], sides[i]}));
  EXPECT_EQ(mask.sizes(), (at::IntArrayRef{1, 1, 64, 64}));
  EXPECT_EQ(map.sizes(), (at::IntArrayRef{1, 2, 64, 64}));
  EXPECT_GE(mask.min().item<float>(), 0.0f);
  EXPECT_LE(mask.max().item<float>(), 1.0f);
  for (const char* name : {"yolo.model.9", "yolo.predictions", "unet.upconv2", "unet.mask", "dbnet.map"})
    EXPECT_TRUE(trace.get(name).defined()) << name;
  // On the CPU the maps stay channels-last through every block, the
  // transposed convolutions' included: no layer converts them back.
  for (const char* name : {"yolo.model.9", "yolo.model.23", "unet.upconv0", "unet.upconv5", "dbnet.upconv4"})
    EXPECT_TRUE(trace.get(name).is_contiguous(at::MemoryFormat::ChannelsLast)) << name;

  // The same forward in PyTorch, from the same files.
  auto input_path = cache_->cache_dir() / "ctd_input.safetensors";
  auto output_path = cache_->cache_dir() / "ctd_reference.safetensors";
  // The very tensor used above is written out, so both implementations run on identical input
  // values.
  ASSERT_TRUE(ml::testing::write_safetensors(input_path, {ml::testing::tensor_bytes("input", x)}));
  // The single quotes keep a path containing spaces together as one shell argument.
  std::string command = fmt::format("/usr/bin/python3 '{}/ml/tests/ref/ctd_networks_ref.py' '{}' '{}' '{}' '{}' '{}'",
                                    VELUMI_SOURCE_DIR, file(kYoloFile).string(), file(kUnetFile).string(),
                                    file(kDbnetFile).string(), input_path.string(), output_path.string());
  // Asked only now, so the shape, range and layout checks above still run on a machine without
  // PyTorch.
  if (std::system("/usr/bin/python3 -c 'import torch' 2>/dev/null") != 0)
    VELUMI_SKIP_MISSING_ENVIRONMENT() << "python3-torch is not installed: the PyTorch reference check is skipped";
  // Once PyTorch can be imported, a failing script is a test failure and no longer a reason to
  // skip.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto reference = SafetensorsFile::open(output_path);
  ASSERT_TRUE(reference) << reference.error().to_string();
  // An ASSERT inside this lambda returns from the lambda only, so the remaining tensors are still
  // compared after one of them fails.
  auto expect_close = [&](const std::string& name, const at::Tensor& ours) {
    auto theirs = reference->fetch(name, nullptr);
    ASSERT_TRUE(theirs) << name;
    // Checked before the subtraction, which could otherwise broadcast different shapes and hide
    // the mismatch.
    ASSERT_EQ(theirs->sizes(), ours.sizes()) << name;
    // The tolerance grows with the largest reference value but never drops below that for 1. A
    // peak of 50 allows a difference of 5e-3; a mask that stays within 0 to 1 allows 1e-4.
    const double scale = std::max(1.0, theirs->abs().max().item<double>());
    const double diff = (*theirs - ours).abs().max().item<double>();
    EXPECT_LE(diff, 1e-4 * scale) << name << ": largest difference " << diff << " at scale " << scale;
  };
  expect_close("predictions", predictions);
  for (int i = 0; i < 5; ++i) expect_close(fmt::format("f{}", i), features[i]);
  expect_close("mask", mask);
  expect_close("dbnet", map);
}

// Repeatable, busy content: 37 is odd and so shares no factor with 256, which means that 256
// consecutive bytes take each value once.
Image test_page(std::uint32_t w, std::uint32_t h) {
  Image page = Image::zeros(w, h, PixelFormat::rgb8);
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 37) % 256);
  return page;
}

TEST_F(ComicTextDetectorNetworks, InferenceRoadsLoadingAndSpans) {
  std::vector<std::string> fetched;
  // Notes each requested file name before passing the request on to the cache, which lets the test
  // see what a load asks for and in what order.
  ModelFileSource files = [&, cached = cached_hf_files(cache_->cache_dir())](std::string_view repo,
                                                                            std::string_view name) {
    fetched.emplace_back(name);
    return cached(repo, name);
  };
  // A 128 square keeps the test fast; the networks do not care.
  auto loaded_seg = ComicTextDetector::load(files, /*cpu_only=*/true, /*with_dbnet=*/false);
  ASSERT_TRUE(loaded_seg) << loaded_seg.error().to_string();
  EXPECT_EQ(loaded_seg->input_side(), 640u);
  // with_input_side gives a detector with another side; the one loaded above had the default of
  // 640.
  auto seg_only = std::optional(loaded_seg->with_input_side(128));
  EXPECT_EQ(seg_only->input_side(), 128u);
  // Without the DBNet head its file is not even requested, so a segmentation-only user does not
  // need it.
  EXPECT_EQ(fetched, (std::vector<std::string>{"yolo-v5.safetensors", "unet.safetensors"}));
  EXPECT_FALSE(seg_only->has_dbnet());
  // Cleared so that the count after the second load covers that load alone.
  fetched.clear();
  auto loaded_full = ComicTextDetector::load(files, true, true);
  ASSERT_TRUE(loaded_full);
  auto full = std::optional(loaded_full->with_input_side(128));
  EXPECT_EQ(fetched.size(), 3u);

  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard sink(capture);
  // Debug level is opened for the detector's target only; the filter goes back to plain info once
  // the records have been checked.
  log::set_filter("info,velumi_ml::comic_text_detector=debug");
  const Image page = test_page(200, 100);

  auto found = inference(*full, page);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->mask.width, 200u);
  EXPECT_EQ(found->mask.height, 100u);
  // The mask from this road is already binary, unlike the network's own output, which lies
  // anywhere between 0 and 1.
  EXPECT_TRUE(std::ranges::all_of(found->mask.pixels, [](auto v) { return v == 0 || v == 255; }));
  // Random weights promise no particular number of blocks, so the loop checks what holds for any
  // list, even an empty one: the score threshold, and an order by vertical centre from top to
  // bottom.
  for (std::size_t i = 0; i < found->text_blocks.size(); ++i) {
    EXPECT_GE(found->text_blocks[i].confidence, kScoreThreshold);
    if (i > 0) {
      EXPECT_LE(found->text_blocks[i - 1].y + found->text_blocks[i - 1].height / 2,
                found->text_blocks[i].y + found->text_blocks[i].height / 2);
    }
  }
  // Each span's timing record, written inside it: the chain names the span
  // within "inference", with its fields.
  std::vector<std::string> spans;
  for (const auto& record : capture->records())
    if (record.target == kLogTarget) spans.push_back(record.message + " <" + record.spans + ">");
  // The 200 × 100 page is scaled by 128 / 200 = 0.64 to fit the square, hence (128, 64). The outer
  // inference record comes last because it is written when the whole call ends.
  EXPECT_EQ(spans, (std::vector<std::string>{
                       "preprocess <inference:preprocess>",
                       "forward <inference:forward>",
                       "postprocess_yolo <inference:postprocess_yolo{original_dimensions=(200, 100) "
                       "resized_dimensions=(128, 64)}>",
                       "postprocess_mask <inference:postprocess_mask{original_dimensions=(200, 100) "
                       "resized_dimensions=(128, 64)}>",
                       "inference <inference>",
                   }));
  // Only the presence of the field is checked, since the measured time differs from run to run.
  EXPECT_NE(capture->all_text().find("elapsed_ms="), std::string::npos);
  log::set_filter("info");

  // The segmentation road is the same with or without the DBNet head.
  auto soft = inference_segmentation(*seg_only, page);
  auto soft_full = inference_segmentation(*full, page);
  ASSERT_TRUE(soft && soft_full);
  EXPECT_EQ(soft->width, 200u);
  EXPECT_EQ(soft->height, 100u);
  // Exact equality is expected: both detectors use the same weights for this road, and the
  // additional head takes no part in it.
  EXPECT_EQ(*soft, *soft_full);

  // The full road needs the DBNet map, so a detector loaded without that head reports an error and
  // does not fall back to segmentation alone.
  auto refused = inference(*seg_only, page);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), kNoDbnetMessage);
}

TEST(ComicTextDetectorLoading, MissingFilesAndPackages) {
  auto cache = TempHfCache::create();
  ASSERT_TRUE(cache);
  // The package functions take the data root, which lies two levels above the cache directory that
  // the file source uses.
  const auto data_root = cache->cache_dir().parent_path().parent_path();
  auto packages = model_packages();
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_EQ(packages[0].id, "model:comic-text-detector:yolo-v5");
  EXPECT_EQ(packages[2].id, "model:comic-text-detector:dbnet");
  EXPECT_EQ(packages[1].order, 111u);
  // The cache is still empty, so none of the packages may count as installed.
  for (const auto& p : packages) EXPECT_FALSE(is_installed(p, data_root)) << p.id;

  auto missing = ComicTextDetector::load_on(cached_hf_files(cache->cache_dir()), ComputeDevice::cpu(), false);
  ASSERT_FALSE(missing);
  // The first file needed is the one reported, by repository and name.
  EXPECT_EQ(missing.error().to_string(),
            "HF model file `brightfen/comic-text-detector/yolo-v5.safetensors` is not in the local cache");
  // Three bytes are no valid weights file, yet they make the package count as installed: only the
  // file's presence matters, not its content.
  ASSERT_TRUE(cache->add_file(kRepository, kUnetFile, {1, 2, 3}));
  EXPECT_TRUE(is_installed(packages[1], data_root));
  EXPECT_FALSE(is_installed(packages[0], data_root));
  // Installing succeeds for the file that is now in the cache and fails for the DBNet file, which
  // this source cannot supply.
  EXPECT_TRUE(install(packages[1], cached_hf_files(cache->cache_dir())));
  EXPECT_FALSE(install(packages[2], cached_hf_files(cache->cache_dir())));
}

}  // namespace
}  // namespace velumi::ml::comic_text_detector
