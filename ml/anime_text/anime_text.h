#pragma once
// The anime-text detector: the text regions of an anime or manga page from a
// one-class YOLO12 network, as text blocks named "anime-text-yolo".
//
//   auto detector = AnimeTextDetector::load(files, AnimeTextYoloSize::n, /*cpu_only=*/false);
//   auto found = anime_text::inference(*detector, page);
//   for (const TextBlock& b : found->text_blocks) ...
//
// This header is free of the tensor engine; the network lives behind
// `AnimeTextYolo` (network.h). A loaded detector is immutable and may be
// shared by threads. Everything logs under `kLogTarget`: the debug spans
// "inference" and "inference_with_thresholds", and per successful call the
// info event "anime text YOLO timings".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "ml/anime_text/size.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"
#include "ml/detection/labeled_detection.h"
#include "ml/image/image.h"
#include "ml/model_files/hf_model_package.h"
#include "ml/model_files/model_file_source.h"
#include "ml/text_block/text_block.h"

namespace velumi::ml {

struct AnimeTextYolo;  // network.h

namespace anime_text {

inline constexpr std::string_view kLogTarget = "velumi_ml::anime_text";
inline constexpr std::string_view kRepository = "brightfen/anime-text-yolo";
inline constexpr std::uint32_t kInputSide = 640;
inline constexpr std::uint8_t kPadGrey = 114;
inline constexpr float kConfidenceThreshold = 0.25f;
inline constexpr float kIouThreshold = 0.45f;

// The five weight files as model packages, n to x (orders 118 … 122).
std::span<const HfModelPackage> model_packages();

struct AnimeTextDetection {
  std::vector<LabeledDetection> detections;  // highest score first
  std::vector<TextBlock> text_blocks;        // the detections larger than 1 pixel, in order
  std::uint32_t width = 0;                   // the page size
  std::uint32_t height = 0;
  AnimeTextYoloSize variant = AnimeTextYoloSize::n;
};

}  // namespace anime_text

class AnimeTextDetector {
 public:
  // Fetches the size's weight file ("failed to download {file} from
  // {repository}" around the source's error), chooses the device with
  // `ml::device(cpu_only)` and its element type, opens the file and builds
  // the one-class network ("failed to load anime text YOLO {letter} weights
  // from {path}" around either step's error).
  static Result<AnimeTextDetector> load(const ModelFileSource& files, AnimeTextYoloSize size, bool cpu_only);
  // The same on a given device (tests use a simulated CUDA device).
  static Result<AnimeTextDetector> load_on(const ModelFileSource& files, AnimeTextYoloSize size,
                                           const ComputeDevice& device);
  // The network from a weight file already at hand.
  static Result<AnimeTextDetector> open(const std::filesystem::path& weights, AnimeTextYoloSize size,
                                        const ComputeDevice& device);

  const ComputeDevice& device() const { return device_; }
  DType dtype() const { return dtype_; }
  AnimeTextYoloSize size() const { return size_; }
  const AnimeTextYolo& network() const { return *network_; }

 private:
  AnimeTextDetector(ComputeDevice device, DType dtype, AnimeTextYoloSize size,
                    std::shared_ptr<const AnimeTextYolo> network);

  ComputeDevice device_;
  DType dtype_;
  AnimeTextYoloSize size_;
  std::shared_ptr<const AnimeTextYolo> network_;
};

namespace anime_text {

// `inference_with_thresholds` with the confidence 0.25 and the IoU 0.45.
Result<AnimeTextDetection> inference(const AnimeTextDetector& detector, const Image& page);

// The page letterboxed into 640 × 640 (grey 114), the network's predictions
// decoded (see `decode_detections`) and turned into text blocks. A page
// without pixels finds nothing and runs no network.
Result<AnimeTextDetection> inference_with_thresholds(const AnimeTextDetector& detector, const Image& page,
                                                     float confidence, float iou);

}  // namespace anime_text
}  // namespace velumi::ml
