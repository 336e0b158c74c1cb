/*
 * Maps artifact kinds and pipeline steps to their fixed text, and a produced kind to the step it
 * stands for. The functions are pure switches without shared state. They have no default case, so
 * a compiler that checks enum switches can point out an enumerator added without a case here.
 */
#include "app/pipeline/engine/artifact_kind.h"

namespace velumi::app::pipeline {

std::string_view artifact_kind_name(ArtifactKind kind) {
  switch (kind) {
    case ArtifactKind::SourceImage: return "SourceImage";
    case ArtifactKind::Inpainted: return "Inpainted";
    case ArtifactKind::SegmentMask: return "SegmentMask";
    case ArtifactKind::BubbleMask: return "BubbleMask";
    case ArtifactKind::BrushMask: return "BrushMask";
    case ArtifactKind::TextBoxes: return "TextBoxes";
    case ArtifactKind::OcrText: return "OcrText";
    case ArtifactKind::FontPredictions: return "FontPredictions";
    case ArtifactKind::Translations: return "Translations";
    case ArtifactKind::RenderedSprites: return "RenderedSprites";
    case ArtifactKind::FinalRender: return "FinalRender";
  }
  // Reached only by a value outside the enumerators, such as 11 cast to the type.
  return "Unknown";
}

std::string_view pipeline_step_name(PipelineStep step) {
  switch (step) {
    case PipelineStep::Detect: return "detect";
    case PipelineStep::Ocr: return "ocr";
    case PipelineStep::Inpaint: return "inpaint";
    case PipelineStep::LlmGenerate: return "llmGenerate";
    case PipelineStep::Render: return "render";
  }
  return "unknown";
}

std::optional<PipelineStep> step_of_artifact(ArtifactKind kind) {
  switch (kind) {
    case ArtifactKind::Inpainted: return PipelineStep::Inpaint;
    case ArtifactKind::SegmentMask:
    case ArtifactKind::BubbleMask:
    case ArtifactKind::TextBoxes:
    case ArtifactKind::FontPredictions: return PipelineStep::Detect;
    case ArtifactKind::OcrText: return PipelineStep::Ocr;
    case ArtifactKind::Translations: return PipelineStep::LlmGenerate;
    case ArtifactKind::FinalRender: return PipelineStep::Render;
    // No step of their own: an engine producing BrushMask and then TextBoxes is passed over at the
    // first kind by `EngineInfo::step_kind` and reported as Detect.
    case ArtifactKind::SourceImage:
    case ArtifactKind::BrushMask:
    case ArtifactKind::RenderedSprites: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velumi::app::pipeline
