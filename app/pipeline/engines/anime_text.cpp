// Registration of the "anime-text" engine. Its model is not part of this build
// yet, so loading it reports that instead of running.

#include "app/pipeline/engines/builtin_engines.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind produces[] = {ArtifactKind::TextBoxes};

Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return fail(engine_not_available("anime-text"));
}

}  // namespace

const EngineInfo& anime_text_engine() {
  static constexpr EngineInfo info{
      .id = "anime-text",
      .name = "Anime Text YOLO (N)",
      .needs = {},
      .produces = produces,
      .load = load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
