/*
 * Runs the inpainting network over a page and pastes its result into the masked pixels. inference
 * picks the model's own settings and passes them to inference_with_config, which prepares the page
 * and lets the crop strategy call inpaint_crop as its runner. inpaint_crop tries the balloon fill
 * first, then pads, normalises and runs the network on what is left, and output_to_image turns the
 * network's range back into bytes. The model comes from load_aot_files and is only read here.
 */
#include "ml/aot_inpainting/aot_inference.h"

#include <chrono>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "base/log/log.h"
#include "ml/common/config/json_config.h"
#include "ml/aot_inpainting/aot_model.h"
#include "ml/common/device/torch_device.h"
#include "ml/inpainting/balloon_fill.h"
#include "ml/inpainting/inpaint_page.h"
#include "ml/inpainting/inpaint_images.h"
#include "ml/inpainting/inpaint_mask.h"
#include "ml/support/log_span.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::aot_inpainting {
namespace {

constexpr std::uint32_t kAotSideMultiple = 4;

// 801 with m = 4 gives 804 / 4 * 4 = 804, and 800 stays 800. The multiple must not be 0, and v + m
// - 1 must fit in 32 bits.
std::uint32_t round_up(std::uint32_t v, std::uint32_t m) { return (v + m - 1) / m * m; }

// Interleaved bytes [1, H, W, C] become planes [1, C, H, W]. from_blob neither copies nor owns the
// pixels and takes a mutable pointer, hence the const_cast, although they are only read. The
// conversion to a floating type makes the copy that lets the result outlive the image on the CPU;
// with a byte type it would still point into the image.
Result<at::Tensor> crop_tensor(const image::DecodedImage& img, std::int64_t channels, const c10::Device& device,
                               at::ScalarType type) {
  return tensor_try([&] {
    auto bytes = const_cast<std::uint8_t*>(img.pixels.data());
    return at::from_blob(bytes, {1, std::int64_t(img.height), std::int64_t(img.width), channels}, at::kByte)
        .to(device)
        .permute({0, 3, 1, 2})
        .to(type);
  });
}

}  // namespace

Result<std::shared_ptr<const AotInpaintingModel>> load_aot_files(const std::filesystem::path& config,
                                                                 const std::filesystem::path& weights,
                                                                 const ComputeDevice& device, DType dtype) {
  // Kept as a Result instead of being unwrapped by the macro, so that the path can be added to the
  // error.
  auto parsed = load_json_config<AotInpaintingConfig>(config);
  if (!parsed) return fail(std::move(parsed.error()).context(fmt::format("failed to parse {}", config.string())));
  // Checked before the weights are opened, since the layer shapes are computed from these numbers.
  VELUMI_TRY(parsed->validate());
  WeightStore store = VELUMI_TRY_VALUE(WeightStore::open_safetensors(weights, dtype, device));
  return std::make_shared<const AotInpaintingModel>(VELUMI_TRY_VALUE(AotInpaintingModel::load(store, *parsed)));
}

// The resize limit and the padding multiple follow the model's configuration; the other values are
// fixed here and are the same for every model.
inpainting::InpaintConfig inference_config(const AotInpaintingModel& model) {
  return {.crop_trigger_size = 800,
          .crop_margin = 128,
          .resize_limit = model.config().default_max_side,
          .pad_multiple = static_cast<std::uint32_t>(model.config().pad_multiple),
          .strategy = inpainting::InpaintStrategy::Resize};
}

Result<image::DecodedImage> inference(const AotInpaintingModel& model, const image::DecodedImage& image,
                                      const image::DecodedImage& mask, const image::DecodedImage& bubbles) {
  LogSpan span(kLogTarget, "inference");
  return inference_with_config(model, image, mask, bubbles, inference_config(model));
}

Result<image::DecodedImage> inference_with_config(const AotInpaintingModel& model, const image::DecodedImage& image,
                                                  const image::DecodedImage& mask,
                                                  const image::DecodedImage& bubbles,
                                                  const inpainting::InpaintConfig& config) {
  LogSpan span(kLogTarget, "inference_with_config");
  const auto start = std::chrono::steady_clock::now();
  const inpainting::InpaintPage page = VELUMI_TRY_VALUE(inpainting::prepare_inpaint_page(image, mask, bubbles));
  // Holds the model by reference, so the runner must not be kept beyond this call.
  const inpainting::InpaintRunner runner = [&model](const image::DecodedImage& crop, const image::DecodedImage& m,
                                                    const image::DecodedImage* l) {
    return inpaint_crop(model, crop, m, l);
  };
  image::DecodedImage result =
      VELUMI_TRY_VALUE(inpainting::crop_strategy_per_contour(runner, page.rgb, page.mask, &page.labels, config));
  const auto total_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log::info(kLogTarget, "aot inpainting timings",
            {{"width", image.width},
             {"height", image.height},
             {"resize_limit", config.resize_limit},
             {"total_ms", static_cast<std::int64_t>(total_ms)}});
  // The original image goes in beside the result because the network path works on RGB and carries
  // no alpha.
  return inpainting::with_page_alpha(std::move(result), image, page.mask);
}

Result<image::DecodedImage> inpaint_crop(const AotInpaintingModel& model, const image::DecodedImage& crop,
                                         const image::DecodedImage& mask, const image::DecodedImage* labels) {
  // With nothing to paint the crop is returned as it is, without padding or a network run.
  if (!inpainting::any_set(mask)) return crop;
  image::DecodedImage base = crop;
  // The mask of what still needs painting. The balloon fill replaces both base and this mask, so
  // from here on crop and mask are no longer the ones to read.
  image::DecodedImage remaining = mask;
  if (labels) {
    inpainting::BalloonFillResult filled = inpainting::balloon_fill_fast_path(crop, mask, *labels);
    log::debug(kLogTarget, "aot bubble fill fast path", {{"filled_pixels", filled.filled_pixels}});
    base = std::move(filled.image);
    remaining = std::move(filled.mask);
    // The balloon fill took care of the whole mask, so the network is not needed.
    if (!inpainting::any_set(remaining)) return base;
  }
  // The network maps each side to a multiple of 4: mirror the crop out to one.
  const std::uint32_t w = round_up(base.width, kAotSideMultiple), h = round_up(base.height, kAotSideMultiple);
  // An 801x602 crop runs as 804x604. The mask is mirrored in the same way as the pixels; otherwise
  // the mirrored copy of a masked area would reach the network as known content.
  const image::DecodedImage run_rgb = inpainting::pad_rgb_reflect(base, w, h);
  const image::DecodedImage run_mask = inpainting::pad_mask_reflect(remaining, w, h);
  const c10::Device device = torch_device(model.device());
  const at::ScalarType type = *to_scalar_type(model.dtype());
  const at::Tensor image = VELUMI_TRY_VALUE(crop_tensor(run_rgb, 3, device, type));
  const at::Tensor mask_tensor = VELUMI_TRY_VALUE(crop_tensor(run_mask, 1, device, type));
  const at::Tensor scaled_mask = VELUMI_TRY_VALUE(tensor_try([&] { return mask_tensor / 255.0; }));
  // Bytes 0 and 255 map to -1 and 1, the range output_to_image reverses. Multiplying by 1 - mask
  // sets masked pixels to 0, the middle of that range, so the old content under the mask does not
  // reach the network.
  const at::Tensor masked =
      VELUMI_TRY_VALUE(tensor_try([&] { return (image / 127.5 - 1.0) * (1.0 - scaled_mask); }));
  at::Tensor output;
  {
    // The inner scope ends the span right after the network run, leaving the conversion back to
    // bytes out of its time.
    LogSpan forward(kLogTarget, "forward", {{"width", w}, {"height", h}});
    output = VELUMI_TRY_VALUE(model.forward(masked, scaled_mask));
  }
  const image::DecodedImage network = VELUMI_TRY_VALUE(output_to_image(output));
  // Checked against the unpadded size, since the window cut below starts at the top left corner
  // and must lie inside the output. A larger output is expected whenever the crop was padded.
  if (network.width < base.width || network.height < base.height)
    return fail("inpainting network returned {}x{} for a {}x{} crop", network.width, network.height, base.width,
                base.height);
  // Outside the mask the crop stays as it came: the network's reconstruction
  // of untouched pixels would blur the page a little more on every run.
  inpainting::paste_masked_pixels(base, inpainting::cut_window(network, {0, 0, base.width, base.height}), remaining, 0,
                                  0);
  return base;
}

Result<image::DecodedImage> output_to_image(const at::Tensor& output) {
  return engine_result([&]() -> Result<image::DecodedImage> {
    // squeeze removes the batch dimension only when it is 1, so a batch of two keeps four
    // dimensions and fails the check below.
    const at::Tensor chw = output.to(at::kFloat).to(at::kCPU).squeeze(0);
    if (chw.dim() != 3 || chw.size(0) != 3) return fail("expected 3 output channels, got {}", chw.dim() > 0 ? chw.size(0) : 0);
    // -1 becomes 0, 1 becomes 255, and 0 becomes 127.5, which the byte cast truncates to 127.
    // Clamping has to come before the cast, as a byte cannot hold values outside 0 to 255. add
    // allocates a new tensor, so the in-place steps after it leave the caller's output alone. The
    // permute and contiguous give the interleaved order the image stores.
    const at::Tensor bytes = chw.add(1.0).mul_(127.5).clamp_(0.0, 255.0).permute({1, 2, 0}).to(at::kByte).contiguous();
    image::DecodedImage out{.width = static_cast<std::uint32_t>(chw.size(2)),
                            .height = static_cast<std::uint32_t>(chw.size(1)),
                            .format = image::kRgb8,
                            .pixels = {}};
    // Widened before multiplying so that the product is not computed in 32 bits.
    const std::size_t count = std::size_t(out.width) * out.height * 3;
    if (std::size_t(bytes.numel()) != count) return fail("failed to create image buffer from model output");
    out.pixels.assign(bytes.data_ptr<std::uint8_t>(), bytes.data_ptr<std::uint8_t>() + count);
    return out;
  });
}

}  // namespace velumi::ml::aot_inpainting
