// Registration and loading of the "aot-inpainting" engine (see mask_inpainting.h).

#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/engine_model_files.h"
#include "app/pipeline/engines/mask_inpainting.h"
#include "ml/aot_inpainting/aot_inference.h"
#include "ml/common/device/precision.h"

namespace velumi::app::pipeline::engines {
namespace {

// Both masks have to be on the page before a run; missing_page_input checks for them in this list.
constexpr ArtifactKind aot_needs[] = {ArtifactKind::SegmentMask, ArtifactKind::BubbleMask};
constexpr ArtifactKind aot_produces[] = {ArtifactKind::Inpainted};
constexpr std::string_view kAotRepository = "brightfen/aot-inpainting";

}  // namespace

Result<std::unique_ptr<Engine>> AotEngine::load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                bool cpu_only) {
  return std::unique_ptr<Engine>(VELUMI_TRY_VALUE(load_from(engine_model_files(runtime), cpu_only)));
}

Result<std::unique_ptr<AotEngine>> AotEngine::load_from(const ml::ModelFileSource& files, bool cpu_only) {
  // Wraps a fetch error with the file and repository names and keeps the original error as its
  // cause.
  auto fetch = [&](std::string_view file) -> Result<std::filesystem::path> {
    auto path = files(kAotRepository, file);
    if (!path) return fail(Error("failed to download {} from {}", file, kAotRepository).caused_by(path.error()));
    return path;
  };
  // The files are fetched one after the other, so a failure on config.json returns before the
  // weights are requested.
  const std::filesystem::path config = VELUMI_TRY_VALUE(fetch("config.json"));
  const std::filesystem::path weights = VELUMI_TRY_VALUE(fetch("model.safetensors"));
  const ml::ComputeDevice device = VELUMI_TRY_VALUE(ml::device(cpu_only));
  // The number type follows from the device, so the device must be picked first; the model is
  // loaded with this same pair, and the engine is constructed with it.
  const ml::DType dtype = ml::model_dtype_for_device(device);
  auto model = VELUMI_TRY_VALUE(ml::aot_inpainting::load_aot_files(config, weights, device, dtype));
  return std::make_unique<AotEngine>(std::move(model), device, dtype);
}

Result<std::vector<core::Op>> AotEngine::run(const EngineCtx& ctx) const {
  InpaintInputs in = VELUMI_TRY_VALUE(collect_inpaint_inputs(ctx));
  // The settings start from what the loaded model prescribes; a run adds nothing but the job's
  // cancel signal.
  ml::inpainting::InpaintConfig config = ml::aot_inpainting::inference_config(*model_);
  // The config holds a pointer into ctx, which is fine because it is a local that does not outlive
  // this call.
  config.cancel = &ctx.cancel;
  const image::DecodedImage result =
      VELUMI_TRY_VALUE(ml::aot_inpainting::inference_with_config(*model_, in.base, in.mask, in.bubbles, config));
  // Operations are made only from a finished result; an error in the inputs or the inference
  // returns earlier and changes nothing on the page.
  return inpainted_image_ops(ctx, result);
}

const EngineInfo& aot_inpainting_engine() {
  static constexpr EngineInfo info{
      .id = "aot-inpainting",
      .name = "AOT Inpainting",
      .needs = aot_needs,
      .produces = aot_produces,
      .load = AotEngine::load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
