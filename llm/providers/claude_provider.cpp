/*
 * Sends one piece of text to Claude's messages endpoint and returns the translated text. `create`
 * relies on the shared `build` helper to store the key, client and origin, so `translate` can
 * assume that all three are set. `translate` only reads those fields; its request and body are
 * local to the call.
 */
#include "llm/providers/claude_provider.h"

#include "base/json/writer.h"
#include "llm/prompt/chat_message.h"
#include "llm/prompt/translator_prompt.h"
#include "llm/providers/provider_exchange.h"

namespace velumi::llm {

Result<std::unique_ptr<TranslationProvider>> ClaudeProvider::create(ProviderSettings settings) {
  return build<ClaudeProvider>(std::move(settings), "claude", &ProviderEndpoints::claude);
}

Result<std::string> ClaudeProvider::translate(std::string_view text, Language target, std::string_view model,
                                              std::optional<std::string_view> custom_system_prompt,
                                              const sync::CancellationToken& cancel) const {
  // The custom prompt and the target language are merged here, since the request carries a single
  // system text.
  const std::string prompt = translator_system_prompt(target, custom_system_prompt);
  std::string body;
  json::Writer w(body);
  // The system prompt is a top-level member, so `messages` holds the user's text alone.
  w.begin_object().key("model").string(model).key("max_tokens").u64(8192).key("system").string(prompt);
  w.key("messages").begin_array();
  write_chat_message(w, {ChatRole::user(), std::string(text)});
  w.end_array().end_object();

  // The writer fills `body` in place, so the JSON has to be closed before the string is moved into
  // the request.
  auto request = runtime::HttpRequest::post_json(endpoint_ + "/v1/messages", std::move(body));
  request.headers.set("x-api-key", std::string(api_key_.view()));
  request.headers.set("anthropic-version", "2023-06-01");
  return reply_text_at("claude", exchange(*client_, std::move(request), cancel), api_key_.view(),
                       {"content", std::size_t{0}, "text"}, "Claude returned no content");
}

}  // namespace velumi::llm
