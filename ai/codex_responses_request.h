#pragma once
// The JSON body of a streamed image request to the service's responses
// endpoint, written compactly with its members in the service's order:
// model, instructions, tools, tool_choice, input, stream, store.

#include <optional>
#include <string>
#include <vector>

#include "ai/codex_login_records.h"

namespace velumi::ai {

struct CodexInputImage {
  std::string image_url;
  std::optional<std::string> detail;
};

struct CodexImageGenerationTool {
  std::string quality = "high";
  std::optional<std::string> size;
  std::optional<std::string> action;
};

// One content entry: the prompt ("input_text") or an image ("input_image").
struct CodexInputContent {
  std::optional<std::string> text;
  std::optional<CodexInputImage> image;
};

struct CodexInputMessage {
  std::vector<CodexInputContent> content;
};

struct CodexResponsesRequest {
  std::string model;
  std::string instructions;
  CodexImageGenerationTool tool;
  std::vector<CodexInputMessage> input;

  // The body with the input image appended to the first message's content
  // (a new user message when there is none).
  CodexResponsesRequest with_input_image(CodexInputImage image) &&;
  std::string to_json() const;
};

// One user message with the prompt, quality "high", no size or action.
CodexResponsesRequest codex_responses_input(std::string model, std::string prompt);

// The body of an image request: the action is the request's, else "edit"
// with an input image and "generate" without.
CodexResponsesRequest responses_body(const CodexImageRequest& request);

}  // namespace velumi::ai
