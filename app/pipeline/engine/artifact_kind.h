#pragma once
// The kinds of page data that engines need and produce, and the step kind a
// progress report shows for an engine. The names are also the text form used
// by the engine catalogue.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velumi::app::pipeline {

enum class ArtifactKind : std::uint8_t {
  SourceImage = 0,
  Inpainted = 1,
  SegmentMask = 2,
  BubbleMask = 3,
  BrushMask = 4,
  TextBoxes = 5,
  OcrText = 6,
  FontPredictions = 7,
  Translations = 8,
  RenderedSprites = 9,
  FinalRender = 10,
};

inline constexpr std::array<ArtifactKind, 11> all_artifact_kinds{
    ArtifactKind::SourceImage,    ArtifactKind::Inpainted,       ArtifactKind::SegmentMask,
    ArtifactKind::BubbleMask,     ArtifactKind::BrushMask,       ArtifactKind::TextBoxes,
    ArtifactKind::OcrText,        ArtifactKind::FontPredictions, ArtifactKind::Translations,
    ArtifactKind::RenderedSprites, ArtifactKind::FinalRender};

// "SourceImage", "Inpainted", ...
std::string_view artifact_kind_name(ArtifactKind kind);

enum class PipelineStep : std::uint8_t { Detect = 0, Ocr = 1, Inpaint = 2, LlmGenerate = 3, Render = 4 };

// "detect", "ocr", "inpaint", "llmGenerate", "render"
std::string_view pipeline_step_name(PipelineStep step);

// The step a produced kind stands for; none for SourceImage, BrushMask and
// RenderedSprites.
std::optional<PipelineStep> step_of_artifact(ArtifactKind kind);

}  // namespace velumi::app::pipeline
