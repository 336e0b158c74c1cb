/*
 * Sends text to a Gemini model's generate-content call and returns the first part of the first
 * candidate. `create` goes through the shared `build`, which refuses settings without a usable
 * key. `translate` puts the model and key into the address and writes only the prompt and text
 * into the body.
 */
#include "llm/providers/gemini_provider.h"

#include "base/json/writer.h"
#include "llm/prompt/translator_prompt.h"
#include "llm/providers/provider_exchange.h"

namespace velumi::llm {

Result<std::unique_ptr<TranslationProvider>> GeminiProvider::create(ProviderSettings settings) {
  return build<GeminiProvider>(std::move(settings), "gemini", &ProviderEndpoints::gemini);
}

Result<std::string> GeminiProvider::translate(std::string_view text, Language target, std::string_view model,
                                              std::optional<std::string_view> custom_system_prompt,
                                              const sync::CancellationToken& cancel) const {
  // Encoding keeps each value inside its own place in the address: a model `a/b` becomes `a%2Fb`
  // instead of adding a path segment, and an `&` in the key cannot start another parameter.
  std::string url = fmt::format("{}/v1beta/models/{}:generateContent?key={}", endpoint_, runtime::percent_encode(model),
                                runtime::percent_encode(api_key_.view()));
  const std::string prompt = translator_system_prompt(target, custom_system_prompt);
  std::string body;
  json::Writer w(body);
  w.begin_object();
  // The system instruction is one object with a list of parts, while `contents` below is a list of
  // such objects.
  w.key("system_instruction").begin_object().key("parts").begin_array();
  w.begin_object().key("text").string(prompt).end_object();
  w.end_array().end_object();
  w.key("contents").begin_array().begin_object().key("parts").begin_array();
  w.begin_object().key("text").string(text).end_object();
  w.end_array().end_object().end_array();
  w.end_object();

  auto request = runtime::HttpRequest::post_json(std::move(url), std::move(body));
  return reply_text_at("gemini", exchange(*client_, std::move(request), cancel), api_key_.view(),
                       {"candidates", std::size_t{0}, "content", "parts", std::size_t{0}, "text"},
                       "Gemini returned no content");
}

}  // namespace velumi::llm
