// Model package rows live next to each model's loader (registered with
// VELUMI_REGISTER_MODEL_PACKAGES; a row registered twice stops the program
// at start). This file makes sure the rows of models that no engine calls
// yet are linked too, so the registry lists every model file from the start
// and each can be fetched ahead of use.

#include "ml/comic_text_bubble_detector/model_files.h"
#include "ml/flux2_klein/model_files.h"
#include "ml/model_files/hf_model_package.h"
#include "ml/paddleocr_vl/model_files.h"
#include "ml/pp_doclayout_v3/model_files.h"

namespace velumi::ml {

// Referenced by `hf_model_files`, so that every program that fetches model
// files links these rows, and those of the models whose code is in the build
// but not yet called by an engine.
void link_pending_model_packages() {
  [[maybe_unused]] auto layout = pp_doclayout_v3::model_packages();
  [[maybe_unused]] auto bubbles = comic_text_bubble_detector::model_packages();
  [[maybe_unused]] auto flux2_klein = flux2_klein::model_packages();
  [[maybe_unused]] auto paddleocr_vl = paddleocr_vl::in_process_model_packages();
}

}  // namespace velumi::ml
