#pragma once
// The comic text and bubble detector: the RT-DETR v2 network with its two
// configurations, device and element type, finding text regions and speech
// balloons on pages of any height (tall pages in tiles). Loaded once, then
// only read; calls run on the caller's thread and take no locks.
//
//   auto detector = ComicTextBubbleDetector::load(ml::hf_model_files(downloads), /*cpu_only=*/false);
//   auto page = comic_text_bubble_detector::inference(*detector, image);   // detections, text blocks
//
// Every successful page logs one INFO event "comic text bubble detector
// timings" under "velumi_ml::comic_text_bubble_detector" with the fields
// width, height, detections, text_blocks and total_ms.

#include <memory>
#include <vector>

#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "ml/comic_text_bubble_detector/config.h"
#include "ml/comic_text_bubble_detector/page_detection.h"
#include "ml/comic_text_bubble_detector/preprocessor_config.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"
#include "ml/model_files/model_file_source.h"

namespace velumi::ml::comic_text_bubble_detector {

struct RTDetrV2;

struct ComicTextBubbleDetector {
  ComputeDevice device;
  std::shared_ptr<const RTDetrV2> model;
  RTDetrV2Config config;
  RTDetrImageProcessorConfig preprocessor;
  TilingParams tiling;
  DType dtype = DType::f32;

  // The device from `ml::device(cpu_only)` and its element type; then the
  // three files fetched in order ("config.json", "preprocessor_config.json",
  // "model.safetensors"), all before any is read; "config.json" parsed and
  // validated, "preprocessor_config.json" parsed (either failing under
  // "failed to parse {path}"), the network built.
  static Result<ComicTextBubbleDetector> load(const ModelFileSource& files, bool cpu_only);
  static Result<ComicTextBubbleDetector> load_on(const ModelFileSource& files, const ComputeDevice& device);
};

// The network's weights opened on `device` in `dtype` and built.
Result<RTDetrV2> build_rtdetr_model(const std::filesystem::path& weights, const ComputeDevice& device, DType dtype,
                                    const RTDetrV2Config& config);

// One image (a page or a tile): its detections at or above `threshold`, in
// its pixels, best first. Without resizing, an image not of the configured
// size fails naming both sizes.
Result<std::vector<LabeledDetection>> detect_single_image(const ComicTextBubbleDetector& detector, float threshold,
                                                          const image::DecodedImage& image);
Result<ComicTextBubbleDetection> inference_with_threshold(const ComicTextBubbleDetector& detector,
                                                          const image::DecodedImage& page, float threshold);
// With the score threshold 0.3.
Result<ComicTextBubbleDetection> inference(const ComicTextBubbleDetector& detector, const image::DecodedImage& page);

}  // namespace velumi::ml::comic_text_bubble_detector
