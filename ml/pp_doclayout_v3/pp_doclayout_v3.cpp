/*
 * Wraps the network into a detector that takes decoded images and returns labelled regions per
 * page. Loading reads both configs, checks the input size, prepares the normalisation tensors and
 * then reads the weights, all into one state that is held as const from then on. Detection packs
 * the pages into one batch tensor, runs the network, copies its outputs to the CPU as F32 and
 * decodes them page by page against the original page sizes. A single image goes through the same
 * path as a batch of one.
 */
#include "ml/pp_doclayout_v3/pp_doclayout_v3.h"

#include <chrono>
#include <cstring>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <fmt/ranges.h>

#include "base/image/resize.h"
#include "base/log/log.h"
#include "ml/common/config/input_size.h"
#include "ml/common/config/json_config.h"
#include "ml/common/device/precision.h"
#include "ml/common/device/torch_device.h"
#include "ml/common/weights/weight_store.h"
#include "ml/pp_doclayout_v3/detector_state.h"
#include "ml/pp_doclayout_v3/layers.h"
#include "ml/pp_doclayout_v3/model_files.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::pp_doclayout_v3 {
namespace {

using LayoutClock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so logged parts can add up to less than the total: three
// parts of 1.9 ms show as 1 each, their total of 5.7 ms as 5.
std::uint64_t layout_elapsed_ms(LayoutClock::time_point from, LayoutClock::time_point to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A configuration file read and parsed, any failure under "failed to load {path}".
template <class T>
Result<T> load_layout_config(const std::filesystem::path& path) {
  auto record = load_json_config<T>(path);
  if (!record) return fail(std::move(record.error()).context(fmt::format("failed to load {}", path.string())));
  return record;
}

// The image's pixels as 8-bit RGB, appended to `out`.
void append_rgb8(const image::DecodedImage& image, std::vector<std::uint8_t>& out) {
  if (image.format == image::kRgb8) {
    out.insert(out.end(), image.pixels.begin(), image.pixels.end());
    return;
  }
  // Other formats go through RGBA, of which the first three bytes of each pixel are copied. Alpha
  // is dropped, not blended: (10, 20, 30, 0) becomes (10, 20, 30).
  const image::DecodedImage rgba = image::to_rgba8(image);
  const std::size_t pixels = std::size_t{rgba.width} * rgba.height;
  // The old size is noted before the resize and dst is taken after it, because growing the vector
  // may move its storage.
  const std::size_t start = out.size();
  out.resize(start + pixels * 3);
  std::uint8_t* dst = out.data() + start;
  const std::uint8_t* src = rgba.pixels.data();
  for (std::size_t i = 0; i < pixels; ++i) std::memcpy(dst + i * 3, src + i * 4, 3);
}

std::string layout_dims(const at::Tensor& t) { return fmt::format("[{}]", fmt::join(t.sizes(), ", ")); }

// contiguous matters to flat_floats, which reads the elements as one row-major run; a permuted
// tensor would otherwise be read in the wrong order.
at::Tensor f32_cpu(const at::Tensor& t) { return t.to(at::kFloat).to(at::kCPU).contiguous(); }

// A view, not a copy: the tensor must be a contiguous F32 tensor on the CPU and must outlive the
// span.
std::span<const float> flat_floats(const at::Tensor& t) {
  return {t.data_ptr<float>(), static_cast<std::size_t>(t.numel())};
}

}  // namespace

// Gathers all pages as RGB bytes in one buffer and turns it into a (n, 3, h, w) tensor on mean's
// device and in mean's element type.
Result<at::Tensor> preprocess_layout_images(std::span<const image::DecodedImage> images,
                                            const PPDocLayoutV3PreprocessorConfig& pre, const at::Tensor& mean,
                                            const at::Tensor& std_dev) {
  const auto h = static_cast<std::uint32_t>(pre.size.height), w = static_cast<std::uint32_t>(pre.size.width);
  const auto n = static_cast<std::int64_t>(images.size());
  std::vector<std::uint8_t> bytes;
  bytes.reserve(images.size() * std::size_t{h} * w * 3);
  for (const image::DecodedImage& page : images) {
    // The reshape below accepts only a total of n × h × w × 3 bytes, so with do_resize off the
    // pages must already have the configured size. Pages of that size skip the resampling.
    if (pre.do_resize && (page.width != w || page.height != h)) {
      append_rgb8(image::resize_image(page, w, h, image::ResizeFilter::catmull_rom), bytes);
    } else {
      append_rgb8(page, bytes);
    }
  }
  // from_blob does not own its memory, so bytes has to live until the conversion from bytes to
  // mean's type has made a copy. Converting after the move to the device keeps the transfer at one
  // byte per value.
  return tensor_try([&] {
    // The pixels arrive channels-last, the layout the network runs in on the CPU.
    at::Tensor x = map_channels_last_on_cpu(at::from_blob(bytes.data(), {static_cast<std::int64_t>(bytes.size())}, at::kByte)
                                      .reshape({n, static_cast<std::int64_t>(h), static_cast<std::int64_t>(w), 3})
                                      .to(mean.device())
                                      .permute({0, 3, 1, 2})
                                      .to(mean.scalar_type()));
    // Order matters, since mean and std_dev apply to the rescaled values. With a factor of 1/255
    // and a mean and deviation of 0.5, a byte of 255 becomes 1 and then 1, a byte of 0 becomes 0
    // and then −1.
    if (pre.do_rescale) x = x * static_cast<double>(pre.rescale_factor);
    if (pre.do_normalize) x = (x - mean) / std_dev;
    return x;
  });
}

Result<std::vector<PageLayout>> decode_layout_outputs(const PPDocLayoutV3Output& outputs,
                                                      std::span<const PageSize> pages, const LayoutDecoding& decoding,
                                                      bool include_polygons) {
  at::Tensor logits, boxes, order, masks;
  VELUMI_TRY(tensor_try([&] {
    logits = f32_cpu(outputs.logits);
    boxes = f32_cpu(outputs.boxes);
    order = f32_cpu(outputs.order_logits);
    // Masks are copied only on request because of their size: 300 queries with 200 × 200 masks
    // make 48 MB of F32 per page.
    if (include_polygons) masks = f32_cpu(outputs.masks);
  }));
  // The logits supply the batch, query and class counts against which the other outputs are
  // checked, so their rank comes first.
  if (logits.dim() != 3) return fail("layout logits must have 3 dimensions, got {}", logits.dim());
  const auto batch = static_cast<std::size_t>(logits.size(0));
  if (batch != pages.size()) return fail("batch size mismatch between model outputs and images");
  LayoutOutputsView view;
  view.batch = batch;
  view.queries = static_cast<std::size_t>(logits.size(1));
  view.classes = static_cast<std::size_t>(logits.size(2));
  const std::size_t q = view.queries;
  // Decoding indexes flat lists, so the element counts must be right. For 2 pages and 300 queries
  // that is 2400 box values and 180000 order logits.
  if (boxes.numel() != static_cast<std::int64_t>(batch * q * 4) ||
      order.numel() != static_cast<std::int64_t>(batch * q * q))
    return fail("layout outputs disagree: logits {}, boxes {}, order logits {}", layout_dims(logits), layout_dims(boxes),
                layout_dims(order));
  // The spans point into the local tensors above, so view must not be used after this function
  // returns.
  view.logits = flat_floats(logits);
  view.boxes = flat_floats(boxes);
  view.order_logits = flat_floats(order);
  if (include_polygons) {
    if (masks.dim() != 4 || masks.size(0) != logits.size(0) || masks.size(1) != logits.size(1))
      return fail("layout masks {} do not match logits {}", layout_dims(masks), layout_dims(logits));
    view.masks = flat_floats(masks);
    view.mask_height = static_cast<std::uint32_t>(masks.size(2));
    view.mask_width = static_cast<std::uint32_t>(masks.size(3));
  }
  std::vector<PageLayout> layouts;
  layouts.reserve(batch);
  // Layout i belongs to pages[i]; callers rely on this to match results to their images.
  for (std::size_t i = 0; i < batch; ++i)
    layouts.push_back(decode_page_layout(view, i, pages[i].width, pages[i].height, decoding));
  return layouts;
}

PPDocLayoutV3::PPDocLayoutV3(ComputeDevice device, DType dtype, std::shared_ptr<const PPDocLayoutV3State> state)
    : device_(device), dtype_(dtype), state_(std::move(state)) {}

// The reference points into the shared state and stays valid while a detector holding that state
// exists.
const PPDocLayoutV3Config& PPDocLayoutV3::config() const { return state_->network.config; }
const PPDocLayoutV3PreprocessorConfig& PPDocLayoutV3::preprocessor() const { return state_->preprocessor; }

Result<PPDocLayoutV3> PPDocLayoutV3::load(const ModelFileSource& files, bool cpu_only) {
  auto device = VELUMI_TRY_VALUE(ml::device(cpu_only));
  return load_on(files, device);
}

Result<PPDocLayoutV3> PPDocLayoutV3::load_on(const ModelFileSource& files, const ComputeDevice& device) {
  const DType dtype = model_dtype_for_device(device);
  // Both configs are fetched and checked before the weights are even requested, so an unsupported
  // input size fails early.
  const auto config_path = VELUMI_TRY_VALUE(files(kRepository, kConfigFile));
  const auto preprocessor_path = VELUMI_TRY_VALUE(files(kRepository, kPreprocessorConfigFile));
  const auto config = VELUMI_TRY_VALUE(load_layout_config<PPDocLayoutV3Config>(config_path));
  auto state = std::make_shared<PPDocLayoutV3State>();
  state->preprocessor = VELUMI_TRY_VALUE(load_layout_config<PPDocLayoutV3PreprocessorConfig>(preprocessor_path));
  // The record's default size is the one the network was trained at.
  const ProcessorSize size = state->preprocessor.size, trained;
  VELUMI_TRY(check_trained_input_size("layout model", size.width, size.height, trained.width, trained.height));
  // The weights are opened with the same dtype. As preprocessing converts pixels to mean's type
  // and device, these two tensors are what makes the input match the network.
  const auto scalar = to_scalar_type(dtype).value_or(at::kFloat);
  VELUMI_TRY(tensor_try([&] {
    auto column = [&](const std::array<float, 3>& v) {
      // The shape (1, 3, 1, 1) lets one value per channel broadcast over (n, 3, h, w).
      return at::tensor(std::vector<float>(v.begin(), v.end())).view({1, 3, 1, 1}).to(torch_device(device)).to(scalar);
    };
    state->mean = column(state->preprocessor.image_mean);
    state->std_dev = column(state->preprocessor.image_std);
  }));
  const auto weights_path = VELUMI_TRY_VALUE(files(kRepository, kWeightsFile));
  const auto weights = VELUMI_TRY_VALUE(WeightStore::open_safetensors(weights_path, dtype, device));
  state->network = VELUMI_TRY_VALUE(PPDocLayoutV3Network::load(weights, config));
  return PPDocLayoutV3(device, dtype, std::move(state));
}

Result<PageLayout> PPDocLayoutV3::detect_layout(const image::DecodedImage& image, float threshold) const {
  auto layouts = VELUMI_TRY_VALUE(detect_layout_batch(std::span(&image, 1), threshold, false));
  if (layouts.empty()) return fail("missing layout result");
  return std::move(layouts.back());
}

Result<std::vector<PageLayout>> PPDocLayoutV3::detect_layout_batch(std::span<const image::DecodedImage> images,
                                                                   float threshold, bool include_polygons) const {
  // No pages means an empty result, without building an empty batch or logging timings.
  if (images.empty()) return std::vector<PageLayout>{};
  // Inference needs no gradients; the guard keeps autograd from recording a graph during the
  // forward pass.
  at::NoGradGuard no_grad;
  const LayoutClock::time_point start = LayoutClock::now();
  const at::Tensor pixels =
      VELUMI_TRY_VALUE(preprocess_layout_images(images, state_->preprocessor, state_->mean, state_->std_dev));
  const LayoutClock::time_point forward_start = LayoutClock::now();
  const PPDocLayoutV3Output outputs = VELUMI_TRY_VALUE(state_->network.forward(pixels));
  // On a device that works asynchronously, forward may return before its work is done; the wait
  // then falls into the copy to the CPU and counts as postprocess_ms.
  const LayoutClock::time_point decode_start = LayoutClock::now();
  std::vector<PageSize> pages;
  // Original sizes, not the network's: boxes are relative to the image, so (0.5, 0.5, 0.2, 0.1) on
  // a 1000 × 2000 page becomes (400, 900, 600, 1100).
  for (const image::DecodedImage& page : images) pages.push_back({page.width, page.height});
  // id2label is a reference into the state, which this object keeps alive during the call.
  const LayoutDecoding decoding{.id2label = state_->network.config.id2label,
                                .threshold = threshold,
                                .input_width = static_cast<float>(state_->preprocessor.size.width),
                                .input_height = static_cast<float>(state_->preprocessor.size.height),
                                .parallel_for = [](std::size_t count, const auto& body) {
                                  // A grain size of 1 allows a split down to single items. Ranges
                                  // may run at the same time, so body must write only to what
                                  // belongs to its own range.
                                  at::parallel_for(0, static_cast<std::int64_t>(count), 1,
                                                   [&](std::int64_t begin, std::int64_t end) {
                                                     body(static_cast<std::size_t>(begin),
                                                          static_cast<std::size_t>(end));
                                                   });
                                }};
  std::vector<PageLayout> layouts = VELUMI_TRY_VALUE(decode_layout_outputs(outputs, pages, decoding, include_polygons));
  const LayoutClock::time_point end = LayoutClock::now();
  std::size_t regions = 0;
  for (const PageLayout& page : layouts) regions += page.regions.size();
  log::info(kLogTarget, "pp-doclayout-v3 timings",
            {{"images", images.size()},
             {"include_polygons", include_polygons},
             {"regions", regions},
             {"preprocess_ms", layout_elapsed_ms(start, forward_start)},
             {"forward_ms", layout_elapsed_ms(forward_start, decode_start)},
             {"postprocess_ms", layout_elapsed_ms(decode_start, end)},
             {"total_ms", layout_elapsed_ms(start, end)}});
  return layouts;
}

}  // namespace velumi::ml::pp_doclayout_v3
