#pragma once
// The font classifier: for each text crop, the most likely fonts out of 6150
// classes with their labels, the direction, the text and stroke colours, the
// font size, the stroke width, the line height and the angle.
//
//   auto detector = FontDetector::load(files, /*cpu_only=*/false);   // ResNet50
//   auto predictions = detector->inference(crops, /*top_k=*/1);       // one per crop
//
// This header is free of the tensor engine. A loaded classifier is immutable
// and may be shared by threads. Each classification with crops logs the
// info-level event "font detector timings" under `kLogTarget`.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "core/text/font_prediction.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"
#include "ml/font_detector/font_backbone_kind.h"
#include "ml/font_detector/font_outputs.h"
#include "ml/model_files/hf_model_package.h"
#include "ml/model_files/model_file_source.h"

namespace velumi::ml {

namespace font_detector {

inline constexpr std::string_view kLogTarget = "velumi_ml::font_detector";
inline constexpr std::string_view kRepository = "marrowen/glintpost-font-detection";
inline constexpr std::string_view kWeightsFile = "glintpost-font-detection.safetensors";
inline constexpr std::string_view kLabelsFile = "font-labels-ex.json";
inline constexpr std::string_view kWeightPrefix = "model._orig_mod.model";
// The most crops that go through the network at once.
inline constexpr std::size_t kMaxBatchCrops = 4;

// The classifier's two model packages, in registry order.
std::span<const HfModelPackage> model_packages();

class FontDetectorModel;  // font_detector_model.h

// Opens the weights file memory-mapped in `dtype` on `device` and builds the
// network of `kind` from the tensors under `kWeightPrefix`.
Result<std::shared_ptr<const FontDetectorModel>> build_font_detector_model(const std::filesystem::path& weights,
                                                                           const ComputeDevice& device, DType dtype,
                                                                           FontBackboneKind kind);

}  // namespace font_detector

class FontDetector {
 public:
  // Fetches the weights through `files` and builds a `kind` network (the
  // engine's is ResNet50) on `ml::device(cpu_only)` in its model element
  // type, then fetches and reads the labels. The first error ends the load.
  static Result<FontDetector> load(const ModelFileSource& files, bool cpu_only,
                                   font_detector::FontBackboneKind kind = font_detector::FontBackboneKind::ResNet50);
  static Result<FontDetector> load_on(const ModelFileSource& files, const ComputeDevice& device,
                                      font_detector::FontBackboneKind kind);
  // From parts already built (tests).
  FontDetector(std::shared_ptr<const font_detector::FontDetectorModel> model, font_detector::FontBackboneKind kind,
               ComputeDevice device, DType dtype, std::vector<font_detector::FontLabelEntry> labels);

  // One prediction per crop, in crop order, with the `top_k` most probable
  // classes. Each crop is stretched to the network's square input; they go
  // through the network in batches of at most `font_detector::kMaxBatchCrops`,
  // so the memory a call takes does not grow with the crop count. A crop
  // without pixels fails the call
  // with "font crop {index} is empty ({w}×{h})". No crops: an empty list,
  // nothing logged.
  Result<std::vector<core::FontPrediction>> inference(std::span<const image::DecodedImage> crops,
                                                      std::size_t top_k) const;

  font_detector::FontBackboneKind kind() const { return kind_; }
  // S: 105 for the sequential network, else 512, unless set below.
  std::uint32_t input_side() const { return input_side_ != 0 ? input_side_ : font_detector::input_side(kind_); }
  // The same network run on crops of another side (a residual network
  // takes any side of at least 33); for tests, which cannot afford 512.
  FontDetector with_input_side(std::uint32_t side) const;
  const ComputeDevice& device() const { return device_; }
  DType dtype() const { return dtype_; }
  const std::vector<font_detector::FontLabelEntry>& labels() const { return labels_; }
  const font_detector::FontDetectorModel& model() const { return *model_; }

 private:
  std::shared_ptr<const font_detector::FontDetectorModel> model_;
  font_detector::FontBackboneKind kind_;
  ComputeDevice device_;
  DType dtype_;
  std::vector<font_detector::FontLabelEntry> labels_;
  std::uint32_t input_side_ = 0;  // 0: by kind
};

}  // namespace velumi::ml
