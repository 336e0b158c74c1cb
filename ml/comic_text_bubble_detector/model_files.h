#pragma once
// The comic text and bubble detector's three files in their Hugging Face
// repository, and the model packages that let the package registry find and
// fetch them on demand.

#include <span>
#include <string_view>

#include "ml/model_files/hf_model_package.h"

namespace velumi::ml::comic_text_bubble_detector {

inline constexpr std::string_view kLogTarget = "velumi_ml::comic_text_bubble_detector";
inline constexpr std::string_view kRepository = "dunmarsh/comic-text-and-bubble-detector";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kPreprocessorConfigFile = "preprocessor_config.json";
inline constexpr std::string_view kWeightsFile = "model.safetensors";

// "model:comic-text-bubble-detector:config" (order 113),
// "…:preprocessor-config" (114) and "…:weights" (115), in registry order.
std::span<const HfModelPackage> model_packages();

}  // namespace velumi::ml::comic_text_bubble_detector
