#pragma once
// The page-layout model's three files in their Hugging Face repository, and
// the model packages that let the package registry find and fetch them on
// demand (never at start-up).

#include <span>
#include <string_view>

#include "ml/model_files/hf_model_package.h"

namespace velumi::ml::pp_doclayout_v3 {

inline constexpr std::string_view kLogTarget = "velumi_ml::pp_doclayout_v3";
inline constexpr std::string_view kRepository = "PaddlePaddle/PP-DocLayoutV3_safetensors";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kPreprocessorConfigFile = "preprocessor_config.json";
inline constexpr std::string_view kWeightsFile = "model.safetensors";

// "model:pp-doclayout-v3:config" (order 100), "…:preprocessor-config" (101)
// and "…:weights" (102), in registry order.
std::span<const HfModelPackage> model_packages();

}  // namespace velumi::ml::pp_doclayout_v3
