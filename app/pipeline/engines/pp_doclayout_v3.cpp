// Registration of the "pp-doclayout-v3" engine. Its model is not part of this build
// yet, so loading it reports that instead of running.

#include "app/pipeline/engines/builtin_engines.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind produces[] = {ArtifactKind::TextBoxes};

Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return fail(engine_not_available("pp-doclayout-v3"));
}

}  // namespace

const EngineInfo& pp_doclayout_v3_engine() {
  static constexpr EngineInfo info{
      .id = "pp-doclayout-v3",
      .name = "PP-DocLayout V3",
      .needs = {},
      .produces = produces,
      .load = load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
