/*
 * Maps each recognition task to two fixed texts, the wording put into the prompt and the name used
 * in log fields.
 */
#include "llm/paddleocr_vl/ocr_task.h"

namespace velumi::llm {

std::string_view task_prompt(PaddleOcrTask task) {
  switch (task) {
    case PaddleOcrTask::Ocr: return "OCR:";
    case PaddleOcrTask::Table: return "Table Recognition:";
    case PaddleOcrTask::Formula: return "Formula Recognition:";
    case PaddleOcrTask::Chart: return "Chart Recognition:";
    case PaddleOcrTask::Spotting: return "Spotting:";
    case PaddleOcrTask::Seal: return "Seal Recognition:";
  }
  // Reached only by a value outside the enum, such as a cast 6, which is then prompted as plain
  // OCR; task_name falls back the same way.
  return "OCR:";
}

std::string_view task_name(PaddleOcrTask task) {
  switch (task) {
    case PaddleOcrTask::Ocr: return "ocr";
    case PaddleOcrTask::Table: return "table";
    case PaddleOcrTask::Formula: return "formula";
    case PaddleOcrTask::Chart: return "chart";
    case PaddleOcrTask::Spotting: return "spotting";
    case PaddleOcrTask::Seal: return "seal";
  }
  return "ocr";
}

}  // namespace velumi::llm
