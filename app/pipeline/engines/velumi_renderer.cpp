// Registration of the "velumi-renderer" engine. Its model is not part of this build
// yet, so loading it reports that instead of running.

#include "app/pipeline/engines/builtin_engines.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind needs[] = {ArtifactKind::Inpainted, ArtifactKind::Translations, ArtifactKind::FontPredictions};
constexpr ArtifactKind produces[] = {ArtifactKind::FinalRender, ArtifactKind::RenderedSprites};

Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return fail(engine_not_available("velumi-renderer"));
}

}  // namespace

const EngineInfo& velumi_renderer_engine() {
  static constexpr EngineInfo info{
      .id = "velumi-renderer",
      .name = "Velumi Renderer",
      .needs = needs,
      .produces = produces,
      .load = load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
