// Registration and loading of the "lama-manga" engine (see mask_inpainting.h).

#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/engine_model_files.h"
#include "app/pipeline/engines/mask_inpainting.h"
#include "ml/lama/lama_inference.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind lama_needs[] = {ArtifactKind::SegmentMask, ArtifactKind::BubbleMask};
constexpr ArtifactKind lama_produces[] = {ArtifactKind::Inpainted};

}  // namespace

Result<std::unique_ptr<Engine>> LamaEngine::load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                 bool cpu_only) {
  // The empty braces pass default-made dimensions; `load_from` lets a caller give others.
  return std::unique_ptr<Engine>(VELUMI_TRY_VALUE(load_from(engine_model_files(runtime), cpu_only, {})));
}

Result<std::unique_ptr<LamaEngine>> LamaEngine::load_from(const ml::ModelFileSource& files, bool cpu_only,
                                                          const ml::lama::LamaDims& dims) {
  // The device is settled before the weights are asked for, so a failure here costs no download.
  // The same device then goes to the loader and into the engine, which keeps it beside the model.
  const ml::ComputeDevice device = VELUMI_TRY_VALUE(ml::device(cpu_only));
  const std::filesystem::path weights = VELUMI_TRY_VALUE(files(ml::lama::kRepository, ml::lama::kWeightsFile));
  auto model = VELUMI_TRY_VALUE(ml::lama::load_lama_file(weights, device, dims));
  return std::make_unique<LamaEngine>(std::move(model), device);
}

Result<std::vector<core::Op>> LamaEngine::run(const EngineCtx& ctx) const {
  // No builder is named here, so the default one of `collect_inpaint_inputs` makes the mask.
  InpaintInputs in = VELUMI_TRY_VALUE(collect_inpaint_inputs(ctx));
  ml::inpainting::InpaintConfig config = ml::lama::inference_config();
  // The config holds a pointer to the job's own flag, not a copy, so a stop requested during the
  // run can be seen; `ctx` outlives this local config.
  config.cancel = &ctx.cancel;
  // Besides the mask, this call takes the bubble mask and the text blocks. For a run limited to a
  // region, mask and bubbles are already clipped to it, but the blocks are still those of the
  // whole page.
  auto result =
      ml::lama::inference_with_config_and_blocks(*model_, in.base, in.mask, in.bubbles, in.blocks, config);
  if (!result) return fail(std::move(result.error()));
  return inpainted_image_ops(ctx, *result);
}

const EngineInfo& lama_manga_engine() {
  static constexpr EngineInfo info{
      .id = "lama-manga",
      .name = "Lama Manga",
      .needs = lama_needs,
      .produces = lama_produces,
      .load = LamaEngine::load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
