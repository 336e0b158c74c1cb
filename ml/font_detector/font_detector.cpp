/*
 * Loads the font classifier and runs it over image crops in batches. Loading picks a device,
 * derives the element type from it, fetches the weights and then the labels, and keeps all of
 * these in the detector. `classify` checks every crop first, then for each batch prepares the
 * tensors in parallel, runs the model once and decodes one output row per crop. Predictions come
 * back in crop order, and any failure ends the call without partial results.
 */
#include "ml/font_detector/font_detector.h"

#include <chrono>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "base/log/span.h"
#include "ml/common/device/precision.h"
#include "ml/common/device/torch_device.h"
#include "ml/common/weights/weight_store.h"
#include "ml/font_detector/font_detector_model.h"
#include "ml/font_detector/preprocess.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml {
namespace font_detector {
namespace {

constexpr HfModelPackage kPackages[] = {
    {.id = "model:font-detector:weights", .order = 140, .repository = kRepository, .file_name = kWeightsFile},
    {.id = "model:font-detector:labels", .order = 141, .repository = kRepository, .file_name = kLabelsFile},
};
VELUMI_REGISTER_MODEL_PACKAGES(kPackages);

using Clock = std::chrono::steady_clock;

// Fractions of a millisecond are cut off, so 1.9 ms reads as 1 and the logged phases need not add
// up to the total.
std::int64_t whole_ms(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Every crop prepared on the tensor engine's thread pool, in crop order; the
// first failure in that order ends the call.
Result<std::vector<at::Tensor>> prepare_crops(std::uint32_t side, std::span<const image::DecodedImage> crops) {
  // One slot per crop is created up front, so the threads write to separate elements and the
  // vector never reallocates under them.
  std::vector<Result<at::Tensor>> prepared(crops.size());
  // The grain size of 1 lets the range be split down to single crops.
  at::parallel_for(0, static_cast<std::int64_t>(crops.size()), 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i)
      prepared[static_cast<std::size_t>(i)] = preprocess_font_crop(side, crops[static_cast<std::size_t>(i)]);
  });
  std::vector<at::Tensor> tensors;
  tensors.reserve(crops.size());
  // Errors are looked at only after all the work is done, in index order, so which one is reported
  // does not depend on thread timing.
  for (auto& tensor : prepared) tensors.push_back(VELUMI_TRY_VALUE(std::move(tensor)));
  return tensors;
}

}  // namespace

std::span<const HfModelPackage> model_packages() { return kPackages; }

Result<std::shared_ptr<const FontDetectorModel>> build_font_detector_model(const std::filesystem::path& weights,
                                                                           const ComputeDevice& device, DType dtype,
                                                                           FontBackboneKind kind) {
  const WeightStore store = VELUMI_TRY_VALUE(WeightStore::open_safetensors(weights, dtype, device));
  auto model = VELUMI_TRY_VALUE(FontDetectorModel::load(store.at(kWeightPrefix), kind));
  return std::make_shared<const FontDetectorModel>(std::move(model));
}

Result<std::vector<core::FontPrediction>> classify(const FontDetector& detector,
                                                   std::span<const image::DecodedImage> crops, std::size_t top_k) {
  const log::Span span(log::Level::debug, kLogTarget, "inference");
  // Stacking an empty list of tensors is an error, so no crops means an empty result here.
  if (crops.empty()) return std::vector<core::FontPrediction>{};
  const Clock::time_point start = Clock::now();
  at::NoGradGuard no_grad;
  const std::uint32_t side = detector.input_side();
  // Runs over all crops before the first batch, so an empty one is reported by its index in the
  // full input and no inference is wasted.
  for (std::size_t i = 0; i < crops.size(); ++i)
    if (crops[i].width == 0 || crops[i].height == 0)
      return fail("font crop {} is empty ({}×{})", i, crops[i].width, crops[i].height);

  // Batches of a bounded size: a forward at 512 px holds about 60 MB per
  // crop, and a long strip has hundreds of text blocks.
  Clock::duration prepare_time{}, forward_time{}, decode_time{};
  // The batch must have the element type of the model's weights; 32-bit float is the fallback when
  // the type has no tensor equivalent.
  const c10::ScalarType dtype = to_scalar_type(detector.dtype()).value_or(at::kFloat);
  std::vector<core::FontPrediction> predictions;
  predictions.reserve(crops.size());
  for (std::size_t first = 0; first < crops.size(); first += kMaxBatchCrops) {
    // The last batch takes what is left: with a limit of 4, say, 10 crops are split into 4, 4 and
    // 2.
    const std::span<const image::DecodedImage> chunk = crops.subspan(first, std::min(kMaxBatchCrops, crops.size() - first));
    const Clock::time_point prepare_start = Clock::now();
    std::vector<at::Tensor> prepared = VELUMI_TRY_VALUE(prepare_crops(side, chunk));
    // Stacking needs equal shapes, which is why every crop is prepared for the same `side`. It
    // copies the data, and the result then goes to the detector's device and type.
    const at::Tensor batch = VELUMI_TRY_VALUE(
        tensor_try([&] { return at::stack(prepared, 0).to(torch_device(detector.device()), dtype); }));
    // The batch holds its own copy, so the single tensors can be released before the forward pass
    // needs memory.
    prepared.clear();

    const Clock::time_point forward_start = Clock::now();
    at::Tensor outputs = VELUMI_TRY_VALUE(detector.model().forward(batch, /*train=*/false));
    // The decoder reads plain floats through a pointer, which calls for 32-bit values in CPU
    // memory without gaps. On a GPU this copy also waits for the computation, so that time counts
    // as forward time.
    outputs = VELUMI_TRY_VALUE(tensor_try([&] { return outputs.to(at::kFloat).to(at::kCPU).contiguous(); }));

    const Clock::time_point decode_start = Clock::now();
    // Points into `outputs`, which must stay alive until the loop ends. Row i begins at i ·
    // kOutputColumnCount, so the model has to return exactly that many columns.
    const float* rows = outputs.data_ptr<float>();
    for (std::size_t i = 0; i < chunk.size(); ++i)
      predictions.push_back(decode_font_outputs(std::span<const float>(rows + i * kOutputColumnCount, kOutputColumnCount),
                                                chunk[i].width, top_k, detector.labels()));
    // Sums over the batches; each phase ends where the next one starts.
    prepare_time += forward_start - prepare_start;
    forward_time += decode_start - forward_start;
    decode_time += Clock::now() - decode_start;
  }

  const Clock::time_point end = Clock::now();
  log::info(kLogTarget, "font detector timings",
            {{"images", crops.size()},
             {"input_size", side},
             {"preprocess_ms", whole_ms(prepare_time)},
             {"forward_ms", whole_ms(forward_time)},
             {"postprocess_ms", whole_ms(decode_time)},
             {"total_ms", whole_ms(end - start)}});
  return predictions;
}

}  // namespace font_detector

FontDetector::FontDetector(std::shared_ptr<const font_detector::FontDetectorModel> model,
                           font_detector::FontBackboneKind kind, ComputeDevice device, DType dtype,
                           std::vector<font_detector::FontLabelEntry> labels)
    : model_(std::move(model)), kind_(kind), device_(device), dtype_(dtype), labels_(std::move(labels)) {}

// Works on a copy, so this detector keeps its own side.
FontDetector FontDetector::with_input_side(std::uint32_t side) const {
  FontDetector other = *this;
  other.input_side_ = side;
  return other;
}

Result<FontDetector> FontDetector::load(const ModelFileSource& files, bool cpu_only,
                                        font_detector::FontBackboneKind kind) {
  auto device = VELUMI_TRY_VALUE(ml::device(cpu_only));
  return load_on(files, device, kind);
}

Result<FontDetector> FontDetector::load_on(const ModelFileSource& files, const ComputeDevice& device,
                                           font_detector::FontBackboneKind kind) {
  // The same type is used to load the weights and is stored in the detector, where `classify`
  // reads it to convert its batches.
  const DType dtype = model_dtype_for_device(device);
  const auto weights_path = VELUMI_TRY_VALUE(files(font_detector::kRepository, font_detector::kWeightsFile));
  auto model = VELUMI_TRY_VALUE(font_detector::build_font_detector_model(weights_path, device, dtype, kind));
  // Labels are requested only once the model has loaded, so a failure with the weights returns
  // before this file is asked for.
  const auto labels_path = VELUMI_TRY_VALUE(files(font_detector::kRepository, font_detector::kLabelsFile));
  auto labels = VELUMI_TRY_VALUE(font_detector::load_font_labels(labels_path));
  return FontDetector(std::move(model), kind, device, dtype, std::move(labels));
}

Result<std::vector<core::FontPrediction>> FontDetector::inference(std::span<const image::DecodedImage> crops,
                                                                  std::size_t top_k) const {
  return font_detector::classify(*this, crops, top_k);
}

}  // namespace velumi::ml
