// `denoise`: encode the working image, run the flow-matching schedule with
// the crop's own latent as in-context condition and the area outside the
// mask pinned to the noised source, decode, and bring the result back to the
// input's size. Latents, noise, mask and velocities stay F32; the model runs
// in the engine's dtype.

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "ml/common/device/torch_device.h"
#include "ml/common/engine_call.h"
#include "ml/common/trace.h"
#include "ml/flux2_klein/flux2_klein.h"
#include "ml/flux2_klein/latents.h"
#include "ml/flux2_klein/precomputed.h"
#include "ml/flux2_klein/scheduler.h"
#include "ml/flux2_klein/transformer.h"
#include "ml/flux2_klein/vae.h"
#include "ml/flux2_klein/working_image.h"
#include "ml/inpainting/inpaint_alpha.h"
#include "ml/inpainting/inpaint_images.h"
#include "ml/inpainting/inpaint_mask.h"
#include "ml/support/log_span.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml::flux2_klein {
namespace {

constexpr std::int64_t kLatentChannels = 128;
// First coordinate of the position ids. The noise tokens use 0, so tokens at the same row and
// column of the noise, source and reference grids still get different ids.
constexpr std::int64_t kSourceAxis = 10;
constexpr std::int64_t kReferenceAxis = 20;

// Trims the device's memory pool when the run ends, however it ends.
class TrimOnExit {
 public:
  // Holds only a reference, so the engine must outlive this object.
  explicit TrimOnExit(const Flux2Klein& engine) : engine_(engine) {}
  ~TrimOnExit() { trim_cuda_memory_pool(engine_.device(), engine_.cuda_driver()); }
  TrimOnExit(const TrimOnExit&) = delete;
  TrimOnExit& operator=(const TrimOnExit&) = delete;

 private:
  const Flux2Klein& engine_;
};

c10::ScalarType model_type(const Flux2Klein& engine) { return *to_scalar_type(engine.dtype()); }

Result<at::Tensor> encode_image(const Flux2Klein& engine, const image::DecodedImage& rgb) {
  LogSpan span(kLogTarget, "encode_image", {{"dimensions", Dimensions{rgb.width, rgb.height}}});
  auto pixels = VELUMI_TRY_VALUE(image_to_tensor(rgb, engine.device()));
  auto input = VELUMI_TRY_VALUE(engine_call([&] { return pixels.to(model_type(engine)); }));
  auto latent = VELUMI_TRY_VALUE(engine.vae().encode(input));
  // The encoder runs in the model's dtype, but the latent goes back to F32 for the noise and
  // blending arithmetic.
  return engine_call([&] { return latent.to(at::kFloat); });
}

Result<at::Tensor> encode_reference(const Flux2Klein& engine, const image::DecodedImage& reference,
                                    std::uint32_t max_pixels) {
  // The reference gets the same pixel budget as the image but keeps its own size, so its latent
  // grid may differ from the source's.
  return encode_image(engine, prepare_working_image(reference, max_pixels).rgb);
}

Result<image::DecodedImage> decode_latents(const Flux2Klein& engine, const at::Tensor& x, std::int64_t h,
                                           std::int64_t w) {
  LogSpan span(kLogTarget, "decode_latents", {{"tokens", h * w}});
  // Packed tokens are a flat sequence, so the grid's height and width have to be passed in to
  // rebuild the latent.
  auto latent = VELUMI_TRY_VALUE(unpack_latents(x, h, w));
  auto input = VELUMI_TRY_VALUE(engine_call([&] { return latent.to(model_type(engine)); }));
  auto decoded = VELUMI_TRY_VALUE(engine.vae().decode(input));
  return tensor_to_image(decoded);
}

// round(n · strength) steps of the n, at least one: the index of the first.
std::size_t start_index(std::size_t n, double strength) {
  // With n = 4 and strength 0.6, 2.4 rounds to 2 steps and the run starts at index 2. Strength 0
  // rounds to 0 steps, is raised to one and starts at index 3.
  const double k = std::round(static_cast<double>(n) * std::clamp(strength, 0.0, 1.0));
  std::size_t steps = 0;
  if (k >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
    steps = std::numeric_limits<std::size_t>::max();
  else if (k > 0)
    steps = static_cast<std::size_t>(k);
  steps = std::max<std::size_t>(steps, 1);
  // Keeps the unsigned subtraction from wrapping, as it would for n = 0 with the minimum of one
  // step.
  return steps > n ? 0 : n - steps;
}

// Standard normal F32 from the run's own generator, seeded by the options or
// afresh.
Result<at::Tensor> draw_noise(at::IntArrayRef shape, std::optional<std::uint64_t> seed, const ComputeDevice& device) {
  // Without a seed, two draws fill the upper and lower halves of a 64-bit value.
  const std::uint64_t value = seed ? *seed : (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  return engine_call([&] {
    // The numbers are drawn by a CPU generator and moved afterwards, so a seed's noise does not
    // depend on the compute device's own generator.
    at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(value);
    return at::randn(shape, generator, at::TensorOptions().dtype(at::kFloat)).to(torch_device(device));
  });
}

struct Condition {
  at::Tensor tokens;  // [1, M, 128], model dtype
  at::Tensor ids;     // [1, M, 4]
};

// The source latent at t = 10, then the reference's on its own grid at t = 20.
Result<Condition> condition_tokens(const Flux2Klein& engine, const at::Tensor& packed_source, std::int64_t h,
                                   std::int64_t w, const image::DecodedImage* reference, std::uint32_t max_pixels) {
  auto ids = VELUMI_TRY_VALUE(image_position_ids(1, h, w, kSourceAxis, engine.device()));
  at::Tensor tokens = packed_source;
  if (reference) {
    auto latent = VELUMI_TRY_VALUE(encode_reference(engine, *reference, max_pixels));
    auto packed = VELUMI_TRY_VALUE(pack_latents(latent));
    // The ids follow the reference latent's measured height and width, not h and w, so there is
    // one id for each of its packed tokens.
    auto reference_ids =
        VELUMI_TRY_VALUE(image_position_ids(1, latent.size(2), latent.size(3), kReferenceAxis, engine.device()));
    // Dimension 1 is the token axis. Tokens and ids are joined in the same order, source then
    // reference, because they are matched by position.
    tokens = VELUMI_TRY_VALUE(engine_call([&] { return at::cat({tokens, packed}, 1); }));
    ids = VELUMI_TRY_VALUE(engine_call([&] { return at::cat({ids, reference_ids}, 1); }));
  }
  tokens = VELUMI_TRY_VALUE(engine_call([&] { return tokens.to(model_type(engine)); }));
  return Condition{std::move(tokens), std::move(ids)};
}

}  // namespace

Result<image::DecodedImage> denoise(const Flux2Klein& engine, const image::DecodedImage& image,
                                    const image::DecodedImage& mask, const image::DecodedImage* reference,
                                    const Flux2InpaintOptions& options) {
  // Declared first and so destroyed last: the tensors below have been released by the time the
  // pool is trimmed, on early error returns as well.
  const TrimOnExit trim(engine);
  const at::NoGradGuard no_grad;
  const ComputeDevice& device = engine.device();
  const c10::ScalarType dtype = model_type(engine);

  LogSpan prepare_span(kLogTarget, "prepare_working_image",
                       {{"dimensions", Dimensions{image.width, image.height}}});
  const WorkingImage working = prepare_working_image(image, options.max_pixels);
  const image::DecodedImage grown = working_mask(mask, working.width, working.height, options.mask_grow);
  prepare_span.end();
  const at::Tensor source = VELUMI_TRY_VALUE(encode_image(engine, working.rgb));
  // One latent cell covers 16 × 16 working pixels: 1024 wide by 768 high gives w = 64, h = 48 and
  // 3072 tokens.
  const std::int64_t h = working.height / 16;
  const std::int64_t w = working.width / 16;
  // Checked before the ids, mask and schedule are built, since they all take h and w as the
  // latent's grid.
  if (source.sizes() != at::IntArrayRef{1, kLatentChannels, h, w})
    return fail("unexpected Flux2 latent shape {}", shape_text(source.sizes()));

  const auto prompt = VELUMI_TRY_VALUE(engine.prompt().get());
  const at::Tensor prompt_embeds =
      VELUMI_TRY_VALUE(engine_call([&] { return prompt->embeds.to(torch_device(device), dtype); }));
  const at::Tensor prompt_ids = VELUMI_TRY_VALUE(engine_call([&] { return prompt->ids.to(torch_device(device)); }));

  const at::Tensor latent_mask = VELUMI_TRY_VALUE(mask_to_latent(grown, h, w, device));
  const at::Tensor packed_source = VELUMI_TRY_VALUE(pack_latents(source));
  const at::Tensor noise_ids = VELUMI_TRY_VALUE(image_position_ids(1, h, w, 0, device));
  const Condition condition =
      VELUMI_TRY_VALUE(condition_tokens(engine, packed_source, h, w, reference, options.max_pixels));
  // Noise first, then the condition, the order in which each step joins its input tokens. The ids
  // do not change between steps, so they are built once.
  const at::Tensor image_ids = VELUMI_TRY_VALUE(engine_call([&] { return at::cat({noise_ids, condition.ids}, 1); }));

  Flux2Schedule schedule = flux2_schedule(options.steps, static_cast<std::size_t>(h * w));
  const std::size_t n = schedule.timesteps.size();
  const std::size_t start = start_index(n, options.strength);
  // `step` is not passed an index, so a run that skips the first steps has to set its starting
  // position here.
  schedule.step_index = start;

  const at::Tensor noise = VELUMI_TRY_VALUE(draw_noise(source.sizes(), options.seed, device));
  const at::Tensor noised = VELUMI_TRY_VALUE(schedule.noise_latents(source, schedule.timesteps[start], noise));
  at::Tensor x = VELUMI_TRY_VALUE(pack_latents(noised));
  // The same noise as in the starting latent, packed, so that the pinned area is noised
  // consistently at every step.
  const at::Tensor packed_noise = VELUMI_TRY_VALUE(pack_latents(noise));
  // The complement of the mask: a latent mask value of 0.25 takes a quarter from the generated
  // latent and three quarters from the source.
  const at::Tensor keep = VELUMI_TRY_VALUE(engine_call([&] { return latent_mask * -1.0 + 1.0; }));

  for (std::size_t i = start; i < n; ++i) {
    // A cancelled run leaves here, before the next transformer pass starts.
    VELUMI_TRY(check_cancelled());
    LogSpan span(kLogTarget, "denoise_step", {{"step", i}});
    const std::int64_t tokens = x.size(1);
    const at::Tensor timestep = VELUMI_TRY_VALUE(engine_call([&] {
      // The schedule's timesteps are divided by 1000 for the transformer, so 750 is passed as
      // 0.75.
      return at::full({1}, schedule.timesteps[i] / 1000.0,
                      at::TensorOptions().dtype(at::kFloat).device(torch_device(device)));
    }));
    const at::Tensor input =
        VELUMI_TRY_VALUE(engine_call([&] { return at::cat({x.to(dtype), condition.tokens}, 1); }));
    const at::Tensor prediction = VELUMI_TRY_VALUE(
        engine.transformer().forward(input, image_ids, prompt_embeds, prompt_ids, timestep));
    // The input holds the noise tokens followed by the condition tokens. Only the first `tokens`
    // predictions belong to x; the rest are dropped.
    const at::Tensor velocity =
        VELUMI_TRY_VALUE(engine_call([&] { return prediction.narrow(1, 0, tokens).to(at::kFloat); }));
    trace(velocity, "velocity", static_cast<std::int64_t>(i));
    x = VELUMI_TRY_VALUE(schedule.step(velocity, x));
    // x has just moved to the next noise level, so the source is noised to that level too. With n
    // = 4, step 2 uses timesteps[3], and step 3 uses the clean source, as there is no
    // timesteps[4].
    const at::Tensor known =
        i + 1 < n ? VELUMI_TRY_VALUE(schedule.noise_latents(packed_source, schedule.timesteps[i + 1], packed_noise))
                  : packed_source;
    // Repeated after each step, because the model's update also changes tokens outside the mask.
    // The last pass leaves the clean source latent wherever the mask is 0.
    x = VELUMI_TRY_VALUE(engine_call([&] { return keep * known + latent_mask * x; }));
  }

  const image::DecodedImage decoded = VELUMI_TRY_VALUE(decode_latents(engine, x, h, w));
  LogSpan restore_span(kLogTarget, "restore_source_size");
  image::DecodedImage generated = restore_source_size(decoded, working);
  if (!inpainting::has_alpha(image.format)) return generated;
  const image::DecodedImage alpha = inpainting::extract_alpha_channel(image::to_rgba8(image));
  // Uses the caller's mask at its own size, not the grown working mask, to combine the input's
  // alpha with the generated image.
  return inpainting::restore_alpha(generated, alpha, inpainting::binarize_mask(mask));
}

}  // namespace velumi::ml::flux2_klein
