/*
 * Loads the networks of a detector into one shared bundle and runs them on a page at a time. Both
 * entry points scale the page into the input square, run the YOLO network and feed its backbone
 * features to the UNet head. Full detection goes on to the DBNet head, which reads the UNet's
 * auxiliary maps, then turns the YOLO predictions into sorted boxes and both masks into one binary
 * mask. Segmentation stops at the UNet mask. A failing step ends the call with its error.
 */
#include "ml/comic_text_detector/comic_text_detector.h"

#include <ATen/ATen.h>

#include "ml/comic_text_detector/network.h"
#include "ml/comic_text_detector/postprocess.h"
#include "ml/comic_text_detector/preprocess.h"
#include "ml/common/device/precision.h"
#include "ml/common/trace.h"
#include "ml/support/log_span.h"
#include "ml/support/tensor_call.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml {
namespace comic_text_detector {
namespace {

// Static storage matters here: `model_packages()` returns a span over this array, which therefore
// stays valid after the call.
constexpr HfModelPackage kPackages[] = {
    {.id = "model:comic-text-detector:yolo-v5", .order = 110, .repository = kRepository, .file_name = kYoloFile},
    {.id = "model:comic-text-detector:unet", .order = 111, .repository = kRepository, .file_name = kUnetFile},
    {.id = "model:comic-text-detector:dbnet", .order = 112, .repository = kRepository, .file_name = kDbnetFile},
};
VELUMI_REGISTER_MODEL_PACKAGES(kPackages);

Result<WeightStore> open_weights(const ModelFileSource& files, std::string_view file_name,
                                 const ComputeDevice& device, DType dtype) {
  auto path = VELUMI_TRY_VALUE(files(kRepository, file_name));
  return WeightStore::open_safetensors(path, dtype, device);
}

}  // namespace

std::span<const HfModelPackage> model_packages() { return kPackages; }

}  // namespace comic_text_detector

using namespace comic_text_detector;

ComicTextDetector::ComicTextDetector(ComputeDevice device, DType dtype, std::shared_ptr<const Networks> networks)
    : device_(device), dtype_(dtype), networks_(std::move(networks)) {}

bool ComicTextDetector::has_dbnet() const { return networks_->dbnet.has_value(); }

// Zero is the "not set" value, so `with_input_side(0)` goes back to the side chosen by device.
std::uint32_t ComicTextDetector::input_side() const {
  return input_side_ != 0 ? input_side_ : comic_text_detector::input_side(device_);
}

// The copy shares the loaded networks through the shared pointer, so no weights are loaded again;
// only the side differs, and this detector keeps its own.
ComicTextDetector ComicTextDetector::with_input_side(std::uint32_t side) const {
  ComicTextDetector other = *this;
  other.input_side_ = side;
  return other;
}

Result<ComicTextDetector> ComicTextDetector::load(const ModelFileSource& files, bool cpu_only, bool with_dbnet) {
  auto device = VELUMI_TRY_VALUE(ml::device(cpu_only));
  return load_on(files, device, with_dbnet);
}

// One element type, derived from the device, is used for all the networks, since the heads consume
// the tensors the earlier networks produce. Each weight store lives in its own scope and is gone
// before the next file is opened. The bundle is filled while still mutable and becomes const when
// handed to the constructor.
Result<ComicTextDetector> ComicTextDetector::load_on(const ModelFileSource& files, const ComputeDevice& device,
                                                     bool with_dbnet) {
  const DType dtype = model_dtype_for_device(device);
  auto networks = std::make_shared<Networks>();
  {
    auto weights = VELUMI_TRY_VALUE(open_weights(files, kYoloFile, device, dtype));
    networks->yolo = VELUMI_TRY_VALUE(load_yolo_v5(weights, kClassCount, kAnchorsPerLevel));
  }
  {
    auto weights = VELUMI_TRY_VALUE(open_weights(files, kUnetFile, device, dtype));
    networks->unet = VELUMI_TRY_VALUE(load_unet_mask_head(weights));
  }
  if (with_dbnet) {
    auto weights = VELUMI_TRY_VALUE(open_weights(files, kDbnetFile, device, dtype));
    networks->dbnet = VELUMI_TRY_VALUE(load_dbnet(weights));
  }
  return ComicTextDetector(device, dtype, std::move(networks));
}

namespace comic_text_detector {

Result<ComicTextDetection> inference(const ComicTextDetector& detector, const Image& page) {
  LogSpan span(kLogTarget, "inference");
  // Keeps autograd from recording the passes; a recorded graph could hold on to intermediates that
  // are released early below.
  at::NoGradGuard no_grad;
  const auto& nets = detector.networks();
  auto input = VELUMI_TRY_VALUE(preprocess(page, detector.input_side(), detector.device(), detector.dtype()));
  const PageGeometry geometry{page.width, page.height, input.resized_width, input.resized_height};

  // Declared outside the forward scope because only these outputs are needed later; the other
  // network results die at its closing brace.
  at::Tensor predictions, mask, map;
  {
    LogSpan forward(kLogTarget, "forward");
    auto yolo = VELUMI_TRY_VALUE(nets.yolo.forward(input.tensor));
    // The heads work from feature maps, not from the input, so this reference is dropped before
    // they run to lower peak memory. The features are cleared after the UNet for the same reason.
    input.tensor.reset();
    // Cancellation is polled between networks, so a forward pass that has begun runs to its end
    // first.
    VELUMI_TRY(check_cancelled());
    auto unet = VELUMI_TRY_VALUE(nets.unet.forward(yolo.features));
    yolo.features.clear();
    // Has to precede the dereference of the optional below.
    if (!nets.dbnet) return fail("{}", kNoDbnetMessage);
    VELUMI_TRY(check_cancelled());
    map = VELUMI_TRY_VALUE(nets.dbnet->forward(unet.a1, unet.a2, unet.a3));
    predictions = std::move(yolo.predictions);
    mask = std::move(unet.mask);
  }

  std::vector<CandidateBox> boxes;
  {
    LogSpan decode(kLogTarget, "postprocess_yolo",
                   {{"original_dimensions", Dimensions{geometry.page_width, geometry.page_height}},
                    {"resized_dimensions", Dimensions{geometry.resized_width, geometry.resized_height}}});
    auto per_class = VELUMI_TRY_VALUE(decode_predictions(predictions, geometry));
    // The candidates are already decoded into plain lists, so the tensor is not needed for
    // suppression.
    predictions.reset();
    boxes = suppress_boxes(std::move(per_class));
  }

  auto page_mask = VELUMI_TRY_VALUE(postprocess_mask(mask, map, geometry));
  return ComicTextDetection{sorted_text_blocks(std::move(boxes)), std::move(page_mask)};
}

Result<Image> inference_segmentation(const ComicTextDetector& detector, const Image& page) {
  LogSpan span(kLogTarget, "inference_segmentation");
  at::NoGradGuard no_grad;
  const auto& nets = detector.networks();
  auto input = VELUMI_TRY_VALUE(preprocess(page, detector.input_side(), detector.device(), detector.dtype()));

  at::Tensor mask;
  {
    LogSpan forward(kLogTarget, "forward_mask");
    auto yolo = VELUMI_TRY_VALUE(nets.yolo.forward(input.tensor));
    VELUMI_TRY(check_cancelled());
    auto unet = VELUMI_TRY_VALUE(nets.unet.forward(yolo.features));
    mask = std::move(unet.mask);
  }
  // Cuts the padding off before resizing; otherwise it would be stretched into the page and shift
  // the text. With a 1024 × 1024 mask and a page scaled to 512 wide and 1024 high, 1024 rows and
  // 512 columns remain. The two selects drop the batch and channel dimensions, as the image
  // conversion accepts only two, and the minimums keep `narrow` within the mask.
  auto cropped = VELUMI_TRY_VALUE(tensor_call("failed to crop the text mask", [&] {
    at::Tensor m = mask.select(0, 0).select(0, 0);
    return m.narrow(0, 0, std::min<std::int64_t>(input.resized_height, m.size(0)))
        .narrow(1, 0, std::min<std::int64_t>(input.resized_width, m.size(1)));
  }));
  return mask_tensor_to_gray_image(cropped, page.width, page.height);
}

}  // namespace comic_text_detector
}  // namespace velumi::ml
