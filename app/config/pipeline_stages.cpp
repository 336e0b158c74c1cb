/*
 * Ties each stage's configuration name, catalogue name, artifact kind and default engine to the
 * PipelineConfig member that stores its engine id, so that code can loop over stages instead of
 * naming each member.
 */
#include "app/config/pipeline_stages.h"

namespace velumi::app::config {

using ::velumi::app::pipeline::ArtifactKind;

// Built on the first call and shared by later ones, so the returned reference stays valid. Row
// order is also the element order of a pipeline section written as an array.
const std::array<PipelineStage, 8>& pipeline_stages() {
  // The renderer is checked by FinalRender, the kind it declares first; an
  // engine that renders only sprites cannot finish a page.
  static const std::array<PipelineStage, 8> stages{{
      {"detector", "detectors", ArtifactKind::TextBoxes, "pp-doclayout-v3", &PipelineConfig::detector},
      {"font_detector", "fontDetectors", ArtifactKind::FontPredictions, "glintpost-font-detection",
       &PipelineConfig::font_detector},
      {"segmenter", "segmenters", ArtifactKind::SegmentMask, "comic-text-detector-seg", &PipelineConfig::segmenter},
      {"bubble_segmenter", "bubbleSegmenters", ArtifactKind::BubbleMask, "speech-bubble-segmentation",
       &PipelineConfig::bubble_segmenter},
      {"ocr", "ocr", ArtifactKind::OcrText, "paddle-ocr-vl-1.6", &PipelineConfig::ocr},
      {"translator", "translators", ArtifactKind::Translations, "llm", &PipelineConfig::translator},
      {"inpainter", "inpainters", ArtifactKind::Inpainted, "lama-manga", &PipelineConfig::inpainter},
      {"renderer", "renderers", ArtifactKind::FinalRender, "velumi-renderer", &PipelineConfig::renderer},
  }};
  return stages;
}

PipelineConfig default_pipeline_config() {
  PipelineConfig config;
  // The member pointer selects which string of `config` the row fills.
  for (const PipelineStage& stage : pipeline_stages()) config.*stage.member = std::string(stage.default_engine);
  return config;
}

}  // namespace velumi::app::config
