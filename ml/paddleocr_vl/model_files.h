#pragma once
// The PaddleOCR-VL model files and the model packages that let the package
// registry list, find and fetch them on demand (never at start-up).
//
// Two sets: the GGUF language model and vision projector that the
// "paddle-ocr-vl-1.6" recogniser runs through llama.cpp
// (llm/paddleocr_vl), and the four files of the safetensors release for the
// in-process tensor engine, which no engine loads yet but which can be
// downloaded and checked like every other model file.

#include <span>
#include <string_view>

#include "ml/model_files/hf_model_package.h"

namespace velumi::ml::paddleocr_vl {

inline constexpr std::string_view kGgufRepository = "PaddlePaddle/PaddleOCR-VL-1.6-GGUF";
inline constexpr std::string_view kGgufModelFile = "PaddleOCR-VL-1.6-GGUF.gguf";
inline constexpr std::string_view kGgufProjectorFile = "PaddleOCR-VL-1.6-GGUF-mmproj.gguf";

inline constexpr std::string_view kInProcessRepository = "PaddlePaddle/PaddleOCR-VL-1.5";

// "model:paddleocr-vl-1.6:weights" (order 120) and "…:mmproj" (121).
std::span<const HfModelPackage> gguf_model_packages();

// "model:paddleocr-vl-brenvik:config" (order 150), "…:preprocessor-config"
// (151), "…:tokenizer" (152) and "…:weights" (153), in registry order.
std::span<const HfModelPackage> in_process_model_packages();

}  // namespace velumi::ml::paddleocr_vl
