#pragma once
// The recogniser's prompt: one user message holding the image and the task's
// text, rendered through the chat template the model file carries. The
// template writes the projector's media marker where the image goes.

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "llm/paddleocr_vl/ocr_task.h"

namespace velumi::llm {

// The media marker the projector context is created with.
inline constexpr std::string_view kPaddleOcrImageMarker = "<|IMAGE_START|><|IMAGE_PLACEHOLDER|><|IMAGE_END|>";

// Renders `chat_template` (compiled in a fresh chat-template environment)
// with "messages" = [{"role": "user", "content": [{"type": "image"},
// {"type": "text", "text": <task prompt>}]}], "bos_token", "eos_token" and
// "add_generation_prompt" true. Errors: "failed to parse embedded
// PaddleOCR-VL chat template" or "failed to evaluate embedded PaddleOCR-VL
// chat template" over the template error, both under "failed to render
// PaddleOCR-VL prompt from embedded chat template".
Result<std::string> render_paddle_ocr_prompt(std::string_view chat_template, std::string_view bos_text,
                                             std::string_view eos_text, PaddleOcrTask task);

}  // namespace velumi::llm
