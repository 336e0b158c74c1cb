/*
 * Loads the RT-DETR v2 detector and runs it on pages. Loading fetches the files, checks both
 * configurations and only then builds the network. For a page, detect_page calls back into
 * detect_single_image for an image, which is turned into a tensor, passed through the network,
 * brought back to the CPU as 32-bit floats and decoded into labelled boxes. The detector is taken
 * by const reference throughout, so the calls share its network and settings without changing
 * them.
 */
#include "ml/comic_text_bubble_detector/comic_text_bubble_detector.h"

#include <chrono>
#include <cstring>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "base/image/decoded_image.h"
#include "base/image/resize.h"
#include "base/log/log.h"
#include "ml/comic_text_bubble_detector/decoder.h"
#include "ml/comic_text_bubble_detector/model_files.h"
#include "ml/comic_text_bubble_detector/network.h"
#include "ml/common/config/input_size.h"
#include "ml/common/device/precision.h"
#include "ml/common/device/torch_device.h"
#include "ml/common/weights/weight_store.h"
#include "ml/support/log_span.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::comic_text_bubble_detector {
namespace {

using Clock = std::chrono::steady_clock;

// Read and parsed, any failure under "failed to parse {path}" (over the
// reader's "failed to read {path}" or "failed to parse {path}").
template <class T>
Result<T> read_detector_config(const std::filesystem::path& path) {
  // The context is added on top of the loader's own error, so the message names the path even when
  // the cause is deeper down.
  auto record = load_json_config<T>(path);
  if (!record) return fail(std::move(record.error()).context(fmt::format("failed to parse {}", path.string())));
  return record;
}

// The record's default size is the one the network was trained at.
Result<void> check_detector_input_size(const ProcessorSize& size) {
  const ProcessorSize trained;
  return check_trained_input_size("detector", size.width, size.height, trained.width, trained.height);
}

// The image as 8-bit RGB rows.
std::vector<std::uint8_t> rgb8_bytes(const image::DecodedImage& image) {
  if (image.format == image::kRgb8) return image.pixels;
  const image::DecodedImage rgba = image::to_rgba8(image);
  const std::size_t pixels = std::size_t{rgba.width} * rgba.height;
  std::vector<std::uint8_t> out(pixels * 3);
  // Copies three of each four bytes, dropping alpha: pixel 2 moves from bytes 8–10 of the source
  // to bytes 6–8 of the output.
  for (std::size_t i = 0; i < pixels; ++i) std::memcpy(out.data() + i * 3, rgba.pixels.data() + i * 4, 3);
  return out;
}

// Makes the [1, 3, height, width] input in the network's precision on its device. The size is
// checked again although load_on has done so, because `preprocessor` is a public field that can
// change after loading.
Result<at::Tensor> preprocess(const ComicTextBubbleDetector& detector, const image::DecodedImage& image) {
  const RTDetrImageProcessorConfig& p = detector.preprocessor;
  VELUMI_TRY(check_detector_input_size(p.size));
  const auto width = static_cast<std::uint32_t>(p.size.width), height = static_cast<std::uint32_t>(p.size.height);
  std::vector<std::uint8_t> bytes;
  if (p.do_resize) {
    // An image already of the right size skips the resampling. The resize does not keep the aspect
    // ratio: width and height are each brought to the configured size.
    bytes = rgb8_bytes(image.width == width && image.height == height
                           ? image
                           : image::resize_image(image, width, height, image::ResizeFilter::triangle));
  } else {
    if (image.width != width || image.height != height)
      return fail("image is {} × {} but the detector takes {} × {} without resizing", image.width, image.height,
                  width, height);
    bytes = rgb8_bytes(image);
  }
  const at::ScalarType scalar = to_scalar_type(detector.dtype).value_or(at::kFloat);
  // from_blob only borrows `bytes`, and on the CPU the move and the permute still share that
  // memory. The final conversion from bytes to the working type makes a copy, which lets the
  // result outlive this function's buffer.
  return tensor_try([&] {
    const auto options = at::TensorOptions().dtype(scalar).device(torch_device(detector.device));
    // Channels-last as it comes: the layout the network runs in on the CPU.
    at::Tensor x = at::from_blob(bytes.data(), {1, height, width, 3}, at::kByte)
                       .to(torch_device(detector.device))
                       .permute({0, 3, 1, 2})
                       .to(scalar);
    // Rescaling must come before normalising, as mean and deviation apply to the rescaled values.
    // With a factor of 1/255 and mean and deviation 0.5, byte 255 becomes 1.0 and then (1.0 − 0.5)
    // / 0.5 = 1, and byte 0 becomes −1.
    if (p.do_rescale) x = x * static_cast<double>(p.rescale_factor);
    if (p.do_normalize) {
      // Shaped [1, 3, 1, 1], the three values broadcast over the batch and all pixels, one per
      // colour channel.
      auto column = [&](const std::array<float, 3>& v) {
        return at::tensor(std::vector<float>(v.begin(), v.end())).view({1, 3, 1, 1}).to(options);
      };
      x = (x - column(p.image_mean)) / column(p.image_std);
    }
    return x;
  });
}

}  // namespace

Result<RTDetrV2> build_rtdetr_model(const std::filesystem::path& weights, const ComputeDevice& device, DType dtype,
                                    const RTDetrV2Config& config) {
  WeightStore store = VELUMI_TRY_VALUE(WeightStore::open_safetensors(std::vector{weights}, dtype, device));
  return load_rtdetr_model(std::move(store), config);
}

Result<ComicTextBubbleDetector> ComicTextBubbleDetector::load(const ModelFileSource& files, bool cpu_only) {
  const ComputeDevice device = VELUMI_TRY_VALUE(ml::device(cpu_only));
  return load_on(files, device);
}

Result<ComicTextBubbleDetector> ComicTextBubbleDetector::load_on(const ModelFileSource& files,
                                                                 const ComputeDevice& device) {
  const DType dtype = model_dtype_for_device(device);
  const auto config_path = VELUMI_TRY_VALUE(files(kRepository, kConfigFile));
  const auto preprocessor_path = VELUMI_TRY_VALUE(files(kRepository, kPreprocessorConfigFile));
  const auto weights_path = VELUMI_TRY_VALUE(files(kRepository, kWeightsFile));
  ComicTextBubbleDetector detector{.device = device};
  detector.config = VELUMI_TRY_VALUE(read_detector_config<RTDetrV2Config>(config_path));
  // Both configurations are checked before the weights are opened, so an unsupported one fails
  // without the cost of building a network.
  VELUMI_TRY(detector.config.validate());
  detector.preprocessor = VELUMI_TRY_VALUE(read_detector_config<RTDetrImageProcessorConfig>(preprocessor_path));
  VELUMI_TRY(check_detector_input_size(detector.preprocessor.size));
  // Copies of the detector share this one network through the pointer; it is const, so none of
  // them can alter it for the others.
  detector.model = std::make_shared<const RTDetrV2>(
      VELUMI_TRY_VALUE(build_rtdetr_model(weights_path, device, dtype, detector.config)));
  detector.tiling = TilingParams{};
  detector.dtype = dtype;
  return detector;
}

Result<std::vector<LabeledDetection>> detect_single_image(const ComicTextBubbleDetector& detector, float threshold,
                                                          const image::DecodedImage& image) {
  LogSpan span(kLogTarget, "detect_single_image");
  // Keeps autograd from recording the forward pass, which would hold intermediate maps in memory
  // for a backward pass that never comes.
  at::NoGradGuard no_grad;
  const at::Tensor pixels = VELUMI_TRY_VALUE(preprocess(detector, image));
  const RTDetrDecoderOutput out = VELUMI_TRY_VALUE(detector.model->forward(pixels));
  // Declared outside the lambda because `view` below points into their storage; they must live
  // until decoding is done.
  at::Tensor logits, boxes;
  VELUMI_TRY(tensor_try([&] {
    // The decoder reads plain floats through a pointer, so the output has to be 32-bit, in host
    // memory and without gaps between rows, whatever precision and device the network used.
    logits = out.logits.to(at::kFloat).to(at::kCPU).contiguous();
    boxes = out.boxes.to(at::kFloat).to(at::kCPU).contiguous();
  }));
  // Must precede the size(2) call below, which throws on a tensor of fewer dimensions and stands
  // outside tensor_try.
  if (logits.dim() != 3 || boxes.dim() != 3)
    return fail("RT-DETR outputs must have 3 dimensions, got {} and {}", logits.dim(), boxes.dim());
  const SingleImageOutputs view{
      .batch = logits.size(0),
      .queries = logits.size(1),
      .classes = logits.size(2),
      .logits = {logits.data_ptr<float>(), static_cast<std::size_t>(logits.numel())},
      .boxes = {boxes.data_ptr<float>(), static_cast<std::size_t>(boxes.numel())},
  };
  // Passes the size of the image as given, not the network's input size, so that boxes come out in
  // the caller's pixels.
  return decode_single_image(view, num_classes(detector.config), detector.config.id2label, threshold, image.width,
                             image.height);
}

Result<ComicTextBubbleDetection> inference_with_threshold(const ComicTextBubbleDetector& detector,
                                                          const image::DecodedImage& page, float threshold) {
  LogSpan span(kLogTarget, "inference_with_threshold");
  // A steady clock, so a change of the system time cannot distort the measurement. The total
  // covers preprocessing, network and decoding for the whole page, but not loading; fractions are
  // cut off, 12.9 ms being logged as 12.
  const Clock::time_point start = Clock::now();
  ComicTextBubbleDetection result = VELUMI_TRY_VALUE(detect_page(
      page, detector.tiling, [&](const image::DecodedImage& image) { return detect_single_image(detector, threshold, image); }));
  const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log::info(kLogTarget, "comic text bubble detector timings",
            {{"width", result.width},
             {"height", result.height},
             {"detections", result.detections.size()},
             {"text_blocks", result.text_blocks.size()},
             {"total_ms", static_cast<std::uint64_t>(total)}});
  return result;
}

Result<ComicTextBubbleDetection> inference(const ComicTextBubbleDetector& detector, const image::DecodedImage& page) {
  LogSpan span(kLogTarget, "inference");
  return inference_with_threshold(detector, page, kDefaultScoreThreshold);
}

}  // namespace velumi::ml::comic_text_bubble_detector
