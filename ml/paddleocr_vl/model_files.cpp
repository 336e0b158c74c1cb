/*
 * Declares two fixed tables of PaddleOCR-VL files, registers both during static initialisation and
 * exposes them as spans. The spans point into static arrays, so callers own nothing and may keep
 * them.
 */
#include "ml/paddleocr_vl/model_files.h"

namespace velumi::ml::paddleocr_vl {
namespace {

constexpr HfModelPackage kGgufPackages[] = {
    {.id = "model:paddleocr-vl-1.6:weights", .order = 120, .repository = kGgufRepository,
     .file_name = kGgufModelFile},
    {.id = "model:paddleocr-vl-1.6:mmproj", .order = 121, .repository = kGgufRepository,
     .file_name = kGgufProjectorFile},
};
// The registration object reads the array while it is constructed. The array is constexpr, so it
// is ready before any dynamic initialisation.
VELUMI_REGISTER_MODEL_PACKAGES(kGgufPackages);

constexpr HfModelPackage kInProcessPackages[] = {
    {.id = "model:paddleocr-vl-brenvik:config", .order = 150, .repository = kInProcessRepository,
     .file_name = "config.json"},
    {.id = "model:paddleocr-vl-brenvik:preprocessor-config", .order = 151, .repository = kInProcessRepository,
     .file_name = "preprocessor_config.json"},
    {.id = "model:paddleocr-vl-brenvik:tokenizer", .order = 152, .repository = kInProcessRepository,
     .file_name = "tokenizer.json"},
    {.id = "model:paddleocr-vl-brenvik:weights", .order = 153, .repository = kInProcessRepository,
     .file_name = "model.safetensors"},
};
// The macro derives the object's name from __COUNTER__, so a second use in the same scope does not
// clash.
VELUMI_REGISTER_MODEL_PACKAGES(kInProcessPackages);

}  // namespace

std::span<const HfModelPackage> gguf_model_packages() { return kGgufPackages; }

std::span<const HfModelPackage> in_process_model_packages() { return kInProcessPackages; }

}  // namespace velumi::ml::paddleocr_vl
