/*
 * Builds the body of an image request and writes it as JSON. responses_body starts from the plain
 * prompt body, puts the request's instructions and tool settings over the defaults, and adds any
 * input image beside the prompt in the same user message. Optional tool settings that are absent
 * are left out of the JSON instead of being written as null.
 */
#include "ai/codex_responses_request.h"

#include "base/json/writer.h"

namespace velumi::ai {

CodexResponsesRequest codex_responses_input(std::string model, std::string prompt) {
  CodexResponsesRequest body;
  body.model = std::move(model);
  body.instructions = "Generate or edit the requested image.";
  body.input.push_back(CodexInputMessage{{CodexInputContent{std::move(prompt), std::nullopt}}});
  return body;
}

CodexResponsesRequest CodexResponsesRequest::with_input_image(CodexInputImage image) && {
  // An entry is meant to hold either text or an image, so the text stays empty here.
  CodexInputContent entry{std::nullopt, std::move(image)};
  if (input.empty())
    input.push_back(CodexInputMessage{{std::move(entry)}});
  else
    input.front().content.push_back(std::move(entry));
  return std::move(*this);
}

std::string CodexResponsesRequest::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("model").string(model);
  w.key("instructions").string(instructions);
  w.key("tools").begin_array().begin_object();
  w.key("type").string("image_generation");
  w.key("quality").string(tool.quality);
  if (tool.size) w.key("size").string(*tool.size);
  if (tool.action) w.key("action").string(*tool.action);
  w.end_object().end_array();
  w.key("tool_choice").begin_object().key("type").string("image_generation").end_object();
  w.key("input").begin_array();
  for (const CodexInputMessage& message : input) {
    w.begin_object().key("type").string("message").key("role").string("user").key("content").begin_array();
    for (const CodexInputContent& entry : message.content) {
      w.begin_object();
      // The image decides the entry's type: with one set, any text is not written. An entry with
      // neither becomes an empty "input_text".
      if (entry.image) {
        w.key("type").string("input_image").key("image_url").string(entry.image->image_url);
        if (entry.image->detail) w.key("detail").string(*entry.image->detail);
      } else {
        w.key("type").string("input_text").key("text").string(entry.text.value_or(""));
      }
      w.end_object();
    }
    w.end_array().end_object();
  }
  w.end_array();
  w.key("stream").boolean(true);
  w.key("store").boolean(false);
  w.end_object();
  return out;
}

CodexResponsesRequest responses_body(const CodexImageRequest& request) {
  CodexResponsesRequest body = codex_responses_input(request.model, request.prompt);
  body.instructions = request.instructions;
  body.tool.quality = request.quality;
  body.tool.size = request.size;
  // An explicit action wins even with an image: "generate" stays "generate". With no action, an
  // input image gives "edit" and its absence "generate".
  body.tool.action = request.action ? *request.action : request.input_image ? "edit" : "generate";
  if (request.input_image)
    body = std::move(body).with_input_image(CodexInputImage{request.input_image->image_url, request.input_image->detail});
  return body;
}

}  // namespace velumi::ai
