// Registration of the "paddle-ocr-vl-1.6" engine. Its model is not part of this build
// yet, so loading it reports that instead of running.

#include "app/pipeline/engines/builtin_engines.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind needs[] = {ArtifactKind::TextBoxes};
constexpr ArtifactKind produces[] = {ArtifactKind::OcrText};

Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return fail(engine_not_available("paddle-ocr-vl-1.6"));
}

}  // namespace

const EngineInfo& paddle_ocr_vl_engine() {
  static constexpr EngineInfo info{
      .id = "paddle-ocr-vl-1.6",
      .name = "PaddleOCR-VL",
      .needs = needs,
      .produces = produces,
      .load = load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
