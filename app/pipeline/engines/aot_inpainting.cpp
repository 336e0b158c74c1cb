// Registration of the "aot-inpainting" engine. Its model is not part of this build
// yet, so loading it reports that instead of running.

#include "app/pipeline/engines/builtin_engines.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind needs[] = {ArtifactKind::SegmentMask, ArtifactKind::BubbleMask};
constexpr ArtifactKind produces[] = {ArtifactKind::Inpainted};

Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return fail(engine_not_available("aot-inpainting"));
}

}  // namespace

const EngineInfo& aot_inpainting_engine() {
  static constexpr EngineInfo info{
      .id = "aot-inpainting",
      .name = "AOT Inpainting",
      .needs = needs,
      .produces = produces,
      .load = load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
