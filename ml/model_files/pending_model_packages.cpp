// Package rows of the models whose code is not in this build yet, so that
// the registry lists every model file from the start and each can be
// fetched ahead of use. When a model gets its folder, its rows move there
// (next to its loader, registered with VELUMI_REGISTER_MODEL_PACKAGES) and
// leave this table: a row registered twice stops the program at start.

#include "ml/comic_text_bubble_detector/model_files.h"
#include "ml/model_files/hf_model_package.h"
#include "ml/paddleocr_vl/model_files.h"
#include "ml/pp_doclayout_v3/model_files.h"

namespace velumi::ml {
namespace {

constexpr HfModelPackage kPending[] = {
    {.id = "model:flux2-klein-4b:transformer-q4-k-m", .order = 140, .repository = "unsloth/FLUX.2-klein-4B-GGUF",
     .file_name = "flux-2-klein-4b-Q4_K_M.gguf"},
    {.id = "model:flux2-klein-4b:small-decoder", .order = 143, .repository = "black-forest-labs/FLUX.2-small-decoder",
     .file_name = "diffusion_pytorch_model.safetensors"},
};

VELUMI_REGISTER_MODEL_PACKAGES(kPending);

}  // namespace

// Referenced by `hf_model_files`, so that every program that fetches model
// files links these rows, and those of the models whose code is in the build
// but not yet called by an engine.
void link_pending_model_packages() {
  [[maybe_unused]] auto layout = pp_doclayout_v3::model_packages();
  [[maybe_unused]] auto bubbles = comic_text_bubble_detector::model_packages();
  [[maybe_unused]] auto paddleocr_vl = paddleocr_vl::in_process_model_packages();
}

}  // namespace velumi::ml
