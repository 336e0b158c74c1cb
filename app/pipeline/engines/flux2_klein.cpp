// Registration of the "flux2-klein" engine. Its model is not part of this build
// yet, so loading it reports that instead of running.

#include "app/pipeline/engines/builtin_engines.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind needs[] = {ArtifactKind::SegmentMask, ArtifactKind::BubbleMask};
constexpr ArtifactKind produces[] = {ArtifactKind::Inpainted};

Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return fail(engine_not_available("flux2-klein"));
}

}  // namespace

const EngineInfo& flux2_klein_engine() {
  static constexpr EngineInfo info{
      .id = "flux2-klein",
      .name = "Flux.2 Klein",
      .needs = needs,
      .produces = produces,
      .load = load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
