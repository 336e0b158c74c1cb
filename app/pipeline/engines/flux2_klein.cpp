// Registration, loading and the run of the "flux2-klein" engine (see
// flux2_klein_engine.h).

#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/engine_model_files.h"
#include "app/pipeline/engines/flux2_klein_engine.h"
#include "app/pipeline/engines/mask_inpainting.h"
#include "ml/inpainting/inpaint_mask.h"

namespace velumi::app::pipeline::engines {
namespace {

namespace flux2 = ml::flux2_klein;

constexpr ArtifactKind flux2_klein_needs[] = {ArtifactKind::SegmentMask, ArtifactKind::BubbleMask};
constexpr ArtifactKind flux2_klein_produces[] = {ArtifactKind::Inpainted};

}  // namespace

Result<std::unique_ptr<Engine>> Flux2KleinEngine::load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                       bool cpu_only) {
  // `load_from` returns the concrete engine; it is unwrapped here and its pointer converted to the
  // base type, while an error leaves through the macro.
  return std::unique_ptr<Engine>(VELUMI_TRY_VALUE(load_from(engine_model_files(runtime), cpu_only)));
}

Result<std::unique_ptr<Flux2KleinEngine>> Flux2KleinEngine::load_from(const ml::ModelFileSource& files,
                                                                      bool cpu_only,
                                                                      const flux2::Flux2KleinLoadOptions& options) {
  // The files are asked for one after the other, so when the transformer cannot be had the
  // autoencoder is not requested at all.
  const auto transformer = VELUMI_TRY_VALUE(files(flux2::kTransformerRepository, flux2::kTransformerFile));
  const auto vae = VELUMI_TRY_VALUE(files(flux2::kVaeRepository, flux2::kVaeFile));
  auto model = VELUMI_TRY_VALUE(flux2::Flux2Klein::load({.transformer = transformer, .vae = vae}, cpu_only, options));
  return std::make_unique<Flux2KleinEngine>(std::move(model));
}

flux2::Flux2InpaintOptions Flux2KleinEngine::inpaint_options() {
  // The pixel limit is 1024 x 1024 = 1'048'576.
  return {.steps = 4, .strength = 1.0, .max_pixels = 1'048'576, .mask_grow = 16, .seed = std::nullopt};
}

Result<std::vector<core::Op>> Flux2KleinEngine::run(const EngineCtx& ctx) const {
  // This engine hands in its own mask builder; finding the masks, choosing the base picture and
  // clipping to the region stay the same as for the other callers. The bubble mask and the text
  // blocks count only through this builder, since the call below takes just the base and the
  // finished mask.
  InpaintInputs in = VELUMI_TRY_VALUE(collect_inpaint_inputs(ctx, ml::inpainting::build_flux2_inpaint_mask));
  // The null argument means that no reference picture is given. The model is shared and const, so
  // a run leaves the engine itself unchanged.
  auto result = flux2::inpaint_with_reference(*model_, in.base, in.mask, nullptr, inpaint_options());
  if (!result) return fail(std::move(result.error()));
  return inpainted_image_ops(ctx, *result);
}

const EngineInfo& flux2_klein_engine() {
  static constexpr EngineInfo info{
      .id = "flux2-klein",
      .name = "Flux.2 Klein",
      .needs = flux2_klein_needs,
      .produces = flux2_klein_produces,
      .load = Flux2KleinEngine::load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
