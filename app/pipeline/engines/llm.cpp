// Registration of the "llm" engine. Its model is not part of this build
// yet, so loading it reports that instead of running.

#include "app/pipeline/engines/builtin_engines.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind needs[] = {ArtifactKind::OcrText};
constexpr ArtifactKind produces[] = {ArtifactKind::Translations};

Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return fail(engine_not_available("llm"));
}

}  // namespace

const EngineInfo& llm_engine() {
  static constexpr EngineInfo info{
      .id = "llm",
      .name = "LLM",
      .needs = needs,
      .produces = produces,
      .load = load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
