// Registration of the "mit48px-ocr" engine. Its model is not part of this build
// yet, so loading it reports that instead of running.

#include "app/pipeline/engines/builtin_engines.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind needs[] = {ArtifactKind::TextBoxes};
constexpr ArtifactKind produces[] = {ArtifactKind::OcrText};

Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return fail(engine_not_available("mit48px-ocr"));
}

}  // namespace

const EngineInfo& mit48px_ocr_engine() {
  static constexpr EngineInfo info{
      .id = "mit48px-ocr",
      .name = "MIT 48px OCR",
      .needs = needs,
      .produces = produces,
      .load = load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
