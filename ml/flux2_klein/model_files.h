#pragma once
// The generative inpainting's two model files in their Hugging Face
// repositories, and the model packages that let the package registry find
// and fetch them on demand (never at start-up).

#include <span>
#include <string_view>

#include "ml/model_files/hf_model_package.h"

namespace velumi::ml::flux2_klein {

inline constexpr std::string_view kLogTarget = "velumi_ml::flux2_klein";
inline constexpr std::string_view kTransformerRepository = "unsloth/FLUX.2-klein-4B-GGUF";
inline constexpr std::string_view kTransformerFile = "flux-2-klein-4b-Q4_K_M.gguf";
inline constexpr std::string_view kVaeRepository = "black-forest-labs/FLUX.2-small-decoder";
inline constexpr std::string_view kVaeFile = "diffusion_pytorch_model.safetensors";

// "model:flux2-klein-4b:transformer-q4-k-m" (order 140) and
// "model:flux2-klein-4b:small-decoder" (143).
std::span<const HfModelPackage> model_packages();

}  // namespace velumi::ml::flux2_klein
