#pragma once
// The engines built into the program, one module each. The registry
// (engine/engine_registry.h) is the way to reach them; this header only
// ties the modules to it.

#include <array>

#include "app/pipeline/engine/engine.h"

namespace velumi::app::pipeline::engines {

const EngineInfo& anime_text_engine();
const EngineInfo& comic_text_detector_seg_engine();
const EngineInfo& mit48px_ocr_engine();
const EngineInfo& pp_doclayout_v3_engine();
const EngineInfo& comic_text_bubble_detector_engine();
const EngineInfo& aot_inpainting_engine();
const EngineInfo& lama_manga_engine();
const EngineInfo& comic_text_detector_engine();
const EngineInfo& manga_ocr_engine();
const EngineInfo& paddle_ocr_vl_engine();
const EngineInfo& llm_engine();
const EngineInfo& glintpost_font_detection_engine();
const EngineInfo& velumi_renderer_engine();
const EngineInfo& flux2_klein_engine();
const EngineInfo& speech_bubble_segmentation_engine();

// Every built-in engine, oldest registration first.
std::array<const EngineInfo*, 15> builtin_engines_in_registration_order();

}  // namespace velumi::app::pipeline::engines
