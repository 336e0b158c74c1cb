// Registration of the "manga-ocr" engine. Its model is not part of this build
// yet, so loading it reports that instead of running.

#include "app/pipeline/engines/builtin_engines.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind needs[] = {ArtifactKind::TextBoxes};
constexpr ArtifactKind produces[] = {ArtifactKind::OcrText};

Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return fail(engine_not_available("manga-ocr"));
}

}  // namespace

const EngineInfo& manga_ocr_engine() {
  static constexpr EngineInfo info{
      .id = "manga-ocr",
      .name = "Manga OCR",
      .needs = needs,
      .produces = produces,
      .load = load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
