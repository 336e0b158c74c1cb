#pragma once
// What the vision-language recogniser is asked to do with a crop, how it
// decodes, and what it returns per crop.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velumi::llm {

enum class PaddleOcrTask : std::uint8_t { Ocr = 0, Table = 1, Formula = 2, Chart = 3, Spotting = 4, Seal = 5 };

// The text that follows the image in the prompt: "OCR:", "Table Recognition:", …
std::string_view task_prompt(PaddleOcrTask task);
// "ocr", "table", … (log fields).
std::string_view task_name(PaddleOcrTask task);

struct PaddleOcrOptions {
  std::size_t max_new_tokens = 256;  // the most tokens generated per crop
  float repetition_penalty = 1.2f;   // 1 (within 2^-23) decodes greedily without penalties
};

struct PaddleOcrResult {
  std::string text;                   // trimmed of Unicode white space at both ends
  std::vector<std::int32_t> token_ids;  // the generated tokens that remain in the text
  std::size_t image_tokens = 0;       // tokens the image took in the prompt
  std::uint32_t width = 0;            // the crop's size in pixels
  std::uint32_t height = 0;
  PaddleOcrTask task = PaddleOcrTask::Ocr;
};

}  // namespace velumi::llm
