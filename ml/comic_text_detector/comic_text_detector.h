#pragma once
// The comic text detector: finds the lettering of a comic page. Three
// networks share one input: a YOLOv5 network predicts text boxes, and its
// backbone feature maps feed a UNet text-mask head and, optionally, a DBNet
// head.
//
//   auto detector = ComicTextDetector::load(files, /*cpu_only=*/false, /*with_dbnet=*/true);
//   auto found = comic_text_detector::inference(*detector, page);      // boxes + binary mask
//   auto soft = comic_text_detector::inference_segmentation(*detector, page);  // UNet only
//
// This header is free of the tensor engine; the networks live behind
// `ComicTextDetector::Networks` (network.h). A loaded detector is immutable
// and may be shared by threads. Everything logs under `kLogTarget`: debug
// spans "inference", "preprocess", "forward", "postprocess_yolo",
// "postprocess_mask", "inference_segmentation" and "forward_mask", each with
// `elapsed_ms`.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"
#include "ml/image/image.h"
#include "ml/model_files/hf_model_package.h"
#include "ml/model_files/model_file_source.h"
#include "ml/text_block/text_block.h"

namespace velumi::ml {

namespace comic_text_detector {

inline constexpr std::string_view kLogTarget = "velumi_ml::comic_text_detector";
inline constexpr std::string_view kRepository = "brightfen/comic-text-detector";
inline constexpr std::string_view kYoloFile = "yolo-v5.safetensors";
inline constexpr std::string_view kUnetFile = "unet.safetensors";
inline constexpr std::string_view kDbnetFile = "dbnet.safetensors";
inline constexpr std::string_view kNoDbnetMessage = "DBNet not loaded; use ComicTextDetector::load for full detection";

// The detector's three model packages, in registry order.
std::span<const HfModelPackage> model_packages();

}  // namespace comic_text_detector

class ComicTextDetector {
 public:
  struct Networks;  // network.h

  // Fetches "yolo-v5.safetensors", "unet.safetensors" and, with `with_dbnet`,
  // "dbnet.safetensors" through `files` and builds the networks on the device
  // `ml::device(cpu_only)` chooses, in its model element type. The first error
  // ends the load.
  static Result<ComicTextDetector> load(const ModelFileSource& files, bool cpu_only, bool with_dbnet);
  // The same on a given device (tests use a simulated CUDA device).
  static Result<ComicTextDetector> load_on(const ModelFileSource& files, const ComputeDevice& device,
                                           bool with_dbnet);

  const ComputeDevice& device() const { return device_; }
  DType dtype() const { return dtype_; }
  // S: 640 on the CPU, 1024 on a CUDA device, unless set below.
  std::uint32_t input_side() const;
  // The same networks run at another input side (a multiple of 64); for
  // tests, which cannot afford the full side on every case.
  ComicTextDetector with_input_side(std::uint32_t side) const;
  bool has_dbnet() const;
  const Networks& networks() const { return *networks_; }

 private:
  ComicTextDetector(ComputeDevice device, DType dtype, std::shared_ptr<const Networks> networks);

  ComputeDevice device_;
  DType dtype_;
  std::shared_ptr<const Networks> networks_;
  std::uint32_t input_side_ = 0;  // 0: by device
};

struct ComicTextDetection {
  // In ascending order of vertical box centre.
  std::vector<TextBlock> text_blocks;
  // Page-size gray mask holding only 0 and 255.
  Image mask;
};

namespace comic_text_detector {

// Full detection: boxes and the binary text mask. Needs the DBNet head: a
// detector without it fails with `kNoDbnetMessage`.
Result<ComicTextDetection> inference(const ComicTextDetector& detector, const Image& page);

// The UNet's text probabilities (0 … 255) at the page's size; no threshold.
// Never runs the DBNet head.
Result<Image> inference_segmentation(const ComicTextDetector& detector, const Image& page);

}  // namespace comic_text_detector

}  // namespace velumi::ml
