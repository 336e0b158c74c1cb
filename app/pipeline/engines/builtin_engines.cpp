/*
 * Lists the built-in engines as pointers to the descriptions their modules hand out.
 */
#include "app/pipeline/engines/builtin_engines.h"

namespace velumi::app::pipeline::engines {

// Order matters: the catalogue shows newest first, so a later entry is listed before earlier ones
// of its stage. Keep the 15 in step, as a shorter list would end in null pointers.
std::array<const EngineInfo*, 15> builtin_engines_in_registration_order() {
  return {
      &anime_text_engine(),
      &comic_text_detector_seg_engine(),
      &mit48px_ocr_engine(),
      &pp_doclayout_v3_engine(),
      &comic_text_bubble_detector_engine(),
      &aot_inpainting_engine(),
      &lama_manga_engine(),
      &comic_text_detector_engine(),
      &manga_ocr_engine(),
      &paddle_ocr_vl_engine(),
      &llm_engine(),
      &glintpost_font_detection_engine(),
      &velumi_renderer_engine(),
      &flux2_klein_engine(),
      &speech_bubble_segmentation_engine(),
  };
}

}  // namespace velumi::app::pipeline::engines
