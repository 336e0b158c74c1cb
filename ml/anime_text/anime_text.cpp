/*
 * Finds text on a page image with a YOLO network and returns the detections together with text
 * blocks made from them. Loading fetches the weight file for the chosen size, picks a device and
 * number type, and builds a network that the detector holds as shared and constant. Inference then
 * fits the page into a square input, runs the network, and decodes the output on the CPU with the
 * same geometry. Failures travel back as Result values, and a page without pixels gives an empty
 * result, not an error.
 */
#include "ml/anime_text/anime_text.h"

#include <chrono>

#include <ATen/ATen.h>

#include "base/log/log.h"
#include "ml/anime_text/network.h"
#include "ml/anime_text/postprocess.h"
#include "ml/common/device/precision.h"
#include "ml/common/letterbox.h"
#include "ml/support/log_span.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml {
namespace anime_text {
namespace {

// One package for each network size. Loading asks weight_file_name() for its file and does not
// read this table here, so the two must agree for a listed package to be the file that is loaded.
constexpr HfModelPackage kPackages[] = {
    {.id = "model:anime-text-yolo:yolo12n", .order = 118, .repository = kRepository,
     .file_name = "yolo12n_animetext.safetensors"},
    {.id = "model:anime-text-yolo:yolo12s", .order = 119, .repository = kRepository,
     .file_name = "yolo12s_animetext.safetensors"},
    {.id = "model:anime-text-yolo:yolo12m", .order = 120, .repository = kRepository,
     .file_name = "yolo12m_animetext.safetensors"},
    {.id = "model:anime-text-yolo:yolo12l", .order = 121, .repository = kRepository,
     .file_name = "yolo12l_animetext.safetensors"},
    {.id = "model:anime-text-yolo:yolo12x", .order = 122, .repository = kRepository,
     .file_name = "yolo12x_animetext.safetensors"},
};
VELUMI_REGISTER_MODEL_PACKAGES(kPackages);

using Clock = std::chrono::steady_clock;

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run.
std::span<const HfModelPackage> model_packages() { return kPackages; }

}  // namespace anime_text

AnimeTextDetector::AnimeTextDetector(ComputeDevice device, DType dtype, AnimeTextYoloSize size,
                                     std::shared_ptr<const AnimeTextYolo> network)
    : device_(device), dtype_(dtype), size_(size), network_(std::move(network)) {}

// The file is fetched before the device is chosen, so a failed download is reported first.
// cpu_only affects only the choice of device.
Result<AnimeTextDetector> AnimeTextDetector::load(const ModelFileSource& files, AnimeTextYoloSize size,
                                                  bool cpu_only) {
  const std::string_view file = anime_text::weight_file_name(size);
  const auto weights = VELUMI_TRY_CONTEXT(files(anime_text::kRepository, file), "failed to download {} from {}", file,
                                          anime_text::kRepository);
  const ComputeDevice device = VELUMI_TRY_VALUE(ml::device(cpu_only));
  return open(weights, size, device);
}

// For a caller that already has a device; the rest matches load(), without the step that chooses
// one.
Result<AnimeTextDetector> AnimeTextDetector::load_on(const ModelFileSource& files, AnimeTextYoloSize size,
                                                     const ComputeDevice& device) {
  const std::string_view file = anime_text::weight_file_name(size);
  const auto weights = VELUMI_TRY_CONTEXT(files(anime_text::kRepository, file), "failed to download {} from {}", file,
                                          anime_text::kRepository);
  return open(weights, size, device);
}

Result<AnimeTextDetector> AnimeTextDetector::open(const std::filesystem::path& path, AnimeTextYoloSize size,
                                                  const ComputeDevice& device) {
  // The weights are read in this type and the detector keeps it, because inference must build its
  // input in the same type and on the same device as the network.
  const DType dtype = model_dtype_for_device(device);
  // The lambda gathers two steps that can fail into one result: VELUMI_TRY_VALUE leaves the
  // lambda, not open(), so a single message with the size and path covers both. The weight store
  // is gone once the lambda returns.
  auto network = [&]() -> Result<AnimeTextYolo> {
    const WeightStore weights = VELUMI_TRY_VALUE(WeightStore::open_safetensors(path, dtype, device));
    return AnimeTextYolo::load(weights, size, 1);
  }();
  if (!network)
    return fail(std::move(network.error())
                    .context(fmt::format("failed to load anime text YOLO {} weights from {}",
                                         anime_text::size_letter(size), path.string())));
  return AnimeTextDetector(device, dtype, size, std::make_shared<const AnimeTextYolo>(std::move(*network)));
}

namespace anime_text {

Result<AnimeTextDetection> inference(const AnimeTextDetector& detector, const Image& page) {
  LogSpan span(kLogTarget, "inference");
  return inference_with_thresholds(detector, page, kConfidenceThreshold, kIouThreshold);
}

// Both thresholds are handed to the decoding step unchanged; the network's own work does not
// depend on them.
Result<AnimeTextDetection> inference_with_thresholds(const AnimeTextDetector& detector, const Image& page,
                                                     float confidence, float iou) {
  LogSpan span(kLogTarget, "inference_with_thresholds");
  const Clock::time_point start = Clock::now();
  // Page size and variant are filled in up front, so an empty page still returns them beside its
  // two empty lists.
  AnimeTextDetection result{{}, {}, page.width, page.height, detector.size()};

  // A page without pixels has nothing to find: every box would collapse at
  // the clamp, and the resize and the network refuse an empty image.
  if (!page.empty()) {
    // Without this guard, autograd could record the forward pass and keep its intermediate tensors
    // alive.
    at::NoGradGuard no_grad;
    // Used twice: to place the page in the square input and to decode the boxes found there. Both
    // calls need the same geometry, or the boxes would not line up with the page.
    const LetterboxGeometry geometry = letterbox_geometry(page.width, page.height, kInputSide);
    at::Tensor input = VELUMI_TRY_VALUE(letterbox(page, geometry, kPadGrey, detector.device(), detector.dtype()));
    at::Tensor output = VELUMI_TRY_VALUE(detector.network().forward(input));
    // Drops this function's hold on the input before the output is converted, so that its memory
    // need not last until the end; the output is let go in the same way below.
    input.reset();
    // Decoding gets plain floats in CPU memory whatever type the device used. select(0, 0) takes
    // the single page out of the batch, and contiguous() lays its values out without gaps.
    const at::Tensor predictions = VELUMI_TRY_VALUE(
        tensor_try([&] { return output.to(at::kFloat).to(at::kCPU).select(0, 0).contiguous(); }));
    output.reset();
    result.detections = VELUMI_TRY_VALUE(decode_detections(predictions, geometry, confidence, iou));
    result.text_blocks = to_text_blocks(result.detections);
  }

  // The time includes the copy to the CPU and the decoding. An empty page is logged too, but a
  // step that fails returns earlier and leaves no timing line.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log::info(kLogTarget, "anime text YOLO timings",
            {{"width", page.width},
             {"height", page.height},
             {"variant", size_letter(result.variant)},
             {"detections", result.detections.size()},
             {"total_ms", elapsed}});
  return result;
}

}  // namespace anime_text
}  // namespace velumi::ml
