#pragma once
// The speech-balloon segmenter: one pixel mask, box, class and score per
// speech balloon of a page, from a YOLOv8 instance-segmentation network.
//
//   auto segmenter = SpeechBubbleSegmenter::load(files, /*cpu_only=*/false);
//   auto found = speech_bubble_segmentation::inference(*segmenter, page);
//   for (const BubbleInstance& b : found->instances) ...  // b.mask is b.width × b.height at (b.x, b.y)
//
// This header is free of the tensor engine; the network lives behind
// `SpeechBubbleSegmentation` (network.h). A loaded segmenter is immutable and
// may be shared by threads. Everything logs under `kLogTarget`: the debug
// spans "inference" and "inference_with_thresholds", and per successful call
// the info event "speech bubble segmentation timings".

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"
#include "ml/image/image.h"
#include "ml/model_files/hf_model_package.h"
#include "ml/model_files/model_file_source.h"
#include "ml/speech_bubble_segmentation/config.h"

namespace velumi::ml {

struct SpeechBubbleSegmentation;  // network.h

namespace speech_bubble_segmentation {

inline constexpr std::string_view kLogTarget = "velumi_ml::speech_bubble_segmentation";
inline constexpr std::string_view kRepository = "brightfen/speech-bubble-segmentation";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kWeightsFile = "model.safetensors";

// The segmenter's two model packages, in registry order.
std::span<const HfModelPackage> model_packages();

// One prediction kept by non-maximum suppression.
struct BubbleDetection {
  std::string class_name;
  std::vector<float> coefficients;  // num_masks values
  std::uint64_t class_id = 0;
  std::array<float, 4> bbox{};  // x1, y1, x2, y2 in page pixels
  float score = 0;

  bool operator==(const BubbleDetection&) const = default;
};

// One segmented balloon: its mask cut to its rounded box.
struct BubbleInstance {
  std::string class_name;
  std::vector<std::uint8_t> mask;  // width × height bytes, 255 inside the balloon, else 0
  std::uint32_t x = 0;             // page position of the mask's top-left pixel
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t class_id = 0;
  std::array<float, 4> bbox{};  // the detection's box before rounding
  float score = 0;
  std::uint32_t area = 0;  // bytes of 255 in `mask`, at least 1

  bool operator==(const BubbleInstance&) const = default;
};

struct BubbleSegmentation {
  std::vector<BubbleInstance> instances;  // by score, highest first
  std::uint32_t width = 0;                // the page size
  std::uint32_t height = 0;
};

}  // namespace speech_bubble_segmentation

class SpeechBubbleSegmenter {
 public:
  // Fetches "config.json", then "model.safetensors" (a failure reads "failed
  // to download {file} from {repository}"), chooses the device with
  // `ml::device(cpu_only)` and its element type, reads the configuration
  // ("failed to parse {path}" around the reader's error), validates it, takes
  // the variant's multiples and builds the network. The first error ends the
  // load.
  static Result<SpeechBubbleSegmenter> load(const ModelFileSource& files, bool cpu_only);
  // The same on a given device (tests use a simulated CUDA device).
  static Result<SpeechBubbleSegmenter> load_on(const ModelFileSource& files, const ComputeDevice& device);

  const ComputeDevice& device() const { return device_; }
  DType dtype() const { return dtype_; }
  const speech_bubble_segmentation::SpeechBubbleSegmentationConfig& config() const { return *config_; }
  const SpeechBubbleSegmentation& network() const { return *network_; }

 private:
  // From the configuration file on, once both files are at hand.
  static Result<SpeechBubbleSegmenter> build(const std::filesystem::path& config, const std::filesystem::path& weights,
                                             const ComputeDevice& device);
  SpeechBubbleSegmenter(ComputeDevice device, DType dtype,
                        std::shared_ptr<const speech_bubble_segmentation::SpeechBubbleSegmentationConfig> config,
                        std::shared_ptr<const SpeechBubbleSegmentation> network);

  ComputeDevice device_;
  DType dtype_;
  std::shared_ptr<const speech_bubble_segmentation::SpeechBubbleSegmentationConfig> config_;
  std::shared_ptr<const SpeechBubbleSegmentation> network_;
};

namespace speech_bubble_segmentation {

// `inference_with_thresholds` with the configuration's default confidence
// and suppression thresholds.
Result<BubbleSegmentation> inference(const SpeechBubbleSegmenter& segmenter, const Image& page);

// The page letterboxed into the network's square, the predictions decoded
// (kept when the class score ≥ `confidence`, suppressed per class when the
// IoU with a better box of its class > `nms`), sorted by score, and each
// kept balloon's mask cut to its rounded box. A page without pixels has no
// balloons; the network does not run.
Result<BubbleSegmentation> inference_with_thresholds(const SpeechBubbleSegmenter& segmenter, const Image& page,
                                                     float confidence, float nms);

}  // namespace speech_bubble_segmentation

}  // namespace velumi::ml
