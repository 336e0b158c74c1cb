/*
 * Loads the balloon segmenter and runs it on a page. Loading fetches the configuration and the
 * weights, checks the configuration, and builds the network in the element type chosen for the
 * device. Inference letterboxes the page to the configured input size, runs the network, brings
 * both outputs to the CPU as 32-bit floats and passes them through the three postprocessing steps.
 * One letterbox geometry serves both the way in and the mapping of boxes back to the page. The
 * first failing step ends the call with its error.
 */
#include "ml/speech_bubble_segmentation/speech_bubble_segmentation.h"

#include <chrono>

#include <ATen/ATen.h>

#include "base/log/log.h"
#include "ml/common/config/json_config.h"
#include "ml/common/device/precision.h"
#include "ml/common/letterbox.h"
#include "ml/speech_bubble_segmentation/network.h"
#include "ml/speech_bubble_segmentation/postprocess.h"
#include "ml/support/log_span.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml {
namespace speech_bubble_segmentation {
namespace {

// Uses the same repository and file name constants as the load functions, so the listed packages
// are the files that loading asks for.
constexpr HfModelPackage kPackages[] = {
    {.id = "model:speech-bubble-segmentation:config", .order = 116, .repository = kRepository,
     .file_name = kConfigFile},
    {.id = "model:speech-bubble-segmentation:weights", .order = 117, .repository = kRepository,
     .file_name = kWeightsFile},
};
VELUMI_REGISTER_MODEL_PACKAGES(kPackages);

// Adds the file name and repository to the source's error, so a failed load tells which of the two
// files was at fault.
Result<std::filesystem::path> fetch_segmenter_file(const ModelFileSource& files, std::string_view file_name) {
  return VELUMI_TRY_CONTEXT(files(kRepository, file_name), "failed to download {} from {}", file_name, kRepository);
}

using Clock = std::chrono::steady_clock;

}  // namespace

// The span views a constant with static lifetime, so callers may keep it.
std::span<const HfModelPackage> model_packages() { return kPackages; }

}  // namespace speech_bubble_segmentation

// Takes both parts as shared pointers to const, so they can be shared without copying the weights
// and are not changed through the segmenter.
SpeechBubbleSegmenter::SpeechBubbleSegmenter(
    ComputeDevice device, DType dtype,
    std::shared_ptr<const speech_bubble_segmentation::SpeechBubbleSegmentationConfig> config,
    std::shared_ptr<const SpeechBubbleSegmentation> network)
    : device_(device), dtype_(dtype), config_(std::move(config)), network_(std::move(network)) {}

// The small configuration is fetched first, so its failure ends the load before the weights are
// requested. The device is chosen only once both files are there.
Result<SpeechBubbleSegmenter> SpeechBubbleSegmenter::load(const ModelFileSource& files, bool cpu_only) {
  using speech_bubble_segmentation::fetch_segmenter_file;
  const auto config = VELUMI_TRY_VALUE(fetch_segmenter_file(files, speech_bubble_segmentation::kConfigFile));
  const auto weights = VELUMI_TRY_VALUE(fetch_segmenter_file(files, speech_bubble_segmentation::kWeightsFile));
  const ComputeDevice device = VELUMI_TRY_VALUE(ml::device(cpu_only));
  return build(config, weights, device);
}

// Differs from load only in that the caller has already chosen the device.
Result<SpeechBubbleSegmenter> SpeechBubbleSegmenter::load_on(const ModelFileSource& files, const ComputeDevice& device) {
  using speech_bubble_segmentation::fetch_segmenter_file;
  const auto config = VELUMI_TRY_VALUE(fetch_segmenter_file(files, speech_bubble_segmentation::kConfigFile));
  const auto weights = VELUMI_TRY_VALUE(fetch_segmenter_file(files, speech_bubble_segmentation::kWeightsFile));
  return build(config, weights, device);
}

Result<SpeechBubbleSegmenter> SpeechBubbleSegmenter::build(const std::filesystem::path& config_path,
                                                           const std::filesystem::path& weights_path,
                                                           const ComputeDevice& device) {
  using namespace speech_bubble_segmentation;
  // The weights are opened in this type and inference converts the page to it as well, since the
  // network expects its input in the weights' element type.
  const DType dtype = model_dtype_for_device(device);
  auto config = VELUMI_TRY_CONTEXT(load_json_config<SpeechBubbleSegmentationConfig>(config_path),
                                   "failed to parse {}", config_path.string());
  // Must precede every use of the values: the loader sizes the head from the counts, and
  // decode_detections indexes `class_names` by class.
  VELUMI_TRY(config.validate());
  const Multiples multiples = VELUMI_TRY_VALUE(speech_bubble_variant_scale(config));
  const WeightStore weights = VELUMI_TRY_VALUE(WeightStore::open_safetensors(weights_path, dtype, device));
  auto network = VELUMI_TRY_VALUE(SpeechBubbleSegmentation::load(weights, multiples, config.num_classes,
                                                                 config.num_masks, config.num_prototypes,
                                                                 config.reg_max));
  // The configuration is moved only here, after the network load has read its counts.
  return SpeechBubbleSegmenter(device, dtype, std::make_shared<const SpeechBubbleSegmentationConfig>(std::move(config)),
                               std::make_shared<const SpeechBubbleSegmentation>(std::move(network)));
}

namespace speech_bubble_segmentation {

// Only the score and suppression thresholds can be overridden through the other function; the mask
// threshold comes from the configuration in both cases.
Result<BubbleSegmentation> inference(const SpeechBubbleSegmenter& segmenter, const Image& page) {
  LogSpan span(kLogTarget, "inference");
  const auto& config = segmenter.config();
  return inference_with_thresholds(segmenter, page, config.default_confidence_threshold,
                                   config.default_nms_threshold);
}

Result<BubbleSegmentation> inference_with_thresholds(const SpeechBubbleSegmenter& segmenter, const Image& page,
                                                     float confidence, float nms) {
  LogSpan span(kLogTarget, "inference_with_thresholds");
  const Clock::time_point start = Clock::now();
  const SpeechBubbleSegmentationConfig& config = segmenter.config();
  // Computed even for an empty page, because the log entry at the end reads the resized size.
  const LetterboxGeometry geometry = letterbox_geometry(page.width, page.height, config.input_size);
  BubbleSegmentation result{{}, page.width, page.height};
  // Starting both at `start` makes an empty page report 0 ms for preprocessing and forward.
  Clock::time_point forward_start = start, forward_end = start;

  if (!page.empty()) {
    // Keeps autograd from recording the pass, which would hold the intermediates that forward
    // releases early.
    at::NoGradGuard no_grad;
    at::Tensor input =
        VELUMI_TRY_VALUE(letterbox(page, geometry, config.letterbox_color, segmenter.device(), segmenter.dtype()));
    forward_start = Clock::now();
    auto output = VELUMI_TRY_VALUE(segmenter.network().forward(input));
    // The input is no longer needed, so its memory is given back before postprocessing allocates.
    input.reset();
    forward_end = Clock::now();

    auto host = VELUMI_TRY_VALUE(tensor_call("failed to read the speech bubble predictions", [&] {
      // Postprocessing reads 32-bit floats through CPU pointers, whatever type and device the
      // network used. Selecting index 0 drops the batch axis: (1, C, A) becomes (C, A), and the
      // prototypes become (P, mh, mw).
      return std::pair(output.predictions.to(at::kFloat).to(at::kCPU).select(0, 0).contiguous(),
                       output.prototypes.to(at::kFloat).to(at::kCPU).select(0, 0).contiguous());
    }));
    // Lets go of the device tensors. If the outputs were already CPU floats, `host` shares their
    // storage and keeps it alive.
    output = {};
    auto detections = VELUMI_TRY_VALUE(decode_detections(host.first, geometry, config, confidence, nms));
    const BubbleMaskPlanes planes =
        VELUMI_TRY_VALUE(decode_bubble_masks(host.second, page.width, page.height, config, detections));
    // The detections are moved only in this last step, as decode_bubble_masks still reads them;
    // their order must stay that of the planes.
    result.instances = VELUMI_TRY_VALUE(bubble_instances(planes, std::move(detections), config.mask_threshold));
  }

  const Clock::time_point end = Clock::now();
  auto ms = [](Clock::time_point from, Clock::time_point to) {
    // Cuts to whole milliseconds, so the parts can add up to less than the total: 1.6, 2.6 and 3.6
    // are logged as 1, 2 and 3 beside a total of 7.
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  };
  // Reached only by successful runs. "detections" counts the final instances, after balloons
  // without a mask pixel were dropped, and "postprocess_ms" includes the copy to the CPU.
  log::info(kLogTarget, "speech bubble segmentation timings",
            {{"width", page.width},
             {"height", page.height},
             {"resized_width", geometry.resized_width},
             {"resized_height", geometry.resized_height},
             {"detections", result.instances.size()},
             {"preprocess_ms", ms(start, forward_start)},
             {"forward_ms", ms(forward_start, forward_end)},
             {"postprocess_ms", ms(forward_end, end)},
             {"total_ms", ms(start, end)}});
  return result;
}

}  // namespace speech_bubble_segmentation
}  // namespace velumi::ml
