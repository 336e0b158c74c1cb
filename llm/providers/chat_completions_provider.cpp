/*
 * Translates through services that speak the chat-completions format. The provider classes differ
 * in where the address, key and limits come from, but each builds the translator's system prompt,
 * fills in a call description and hands it to one shared function. That function writes the JSON
 * body, posts it and picks the answer out of the reply. Hosted providers use a configured endpoint
 * plus a path, while the compatible one works from a base URL supplied in the settings.
 */
#include "llm/providers/chat_completions_provider.h"

#include "base/json/writer.h"
#include "base/text/unicode_trim.h"
#include "llm/prompt/chat_message.h"
#include "llm/prompt/translator_prompt.h"
#include "llm/providers/provider_catalog.h"
#include "llm/providers/provider_exchange.h"

namespace velumi::llm {

Result<std::string> chat_completions_translate(const runtime::HttpClient& client, const ChatCompletionsCall& call,
                                               const sync::CancellationToken& cancel) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("model").string(call.model).key("messages").begin_array();
  write_chat_message(w, {ChatRole::system(), std::string(call.system_prompt)});
  write_chat_message(w, {ChatRole::user(), std::string(call.text)});
  w.end_array();
  // Optional settings are written only when they have a value, so an unset one is absent from the
  // body rather than null, and the service applies its own default.
  if (call.temperature) w.key("temperature").f64(*call.temperature);
  if (call.max_tokens) w.key("max_tokens").u64(*call.max_tokens);
  w.end_object();

  auto request = runtime::HttpRequest::post_json(call.url, std::move(body));
  if (call.api_key) request.headers.set("Authorization", fmt::format("Bearer {}", *call.api_key));
  // The answer is read at choices[0].message.content. A failed exchange is passed in as it is, so
  // transport errors are also turned into the result there. With no key, an empty string takes its
  // place.
  return reply_text_at(call.provider, exchange(client, std::move(request), cancel), call.api_key.value_or(""),
                       {"choices", std::size_t{0}, "message", "content"}, fmt::format("{} returned no content", call.provider));
}

// Strips outer white space first, then all trailing slashes, so a base ending in "/v1//" ends in
// "/v1" and a path can be appended with a single slash. Input made up only of slashes ends up
// empty and is refused.
Result<std::string> normalize_base_url(std::string_view base_url) {
  std::string_view trimmed = trim_unicode_whitespace(base_url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return fail("OpenAI-compatible base URL is required");
  return std::string(trimmed);
}

Result<std::unique_ptr<TranslationProvider>> OpenAiProvider::create(ProviderSettings settings) {
  return build<OpenAiProvider>(std::move(settings), "openai", &ProviderEndpoints::openai);
}

Result<std::unique_ptr<TranslationProvider>> DeepSeekProvider::create(ProviderSettings settings) {
  return build<DeepSeekProvider>(std::move(settings), "deepseek", &ProviderEndpoints::deepseek);
}

Result<std::string> HostedChatProvider::translate(std::string_view text, Language target, std::string_view model,
                                                  std::optional<std::string_view> custom_system_prompt,
                                                  const sync::CancellationToken& cancel) const {
  // The prompt is kept in a local because the call description refers to it; it has to live until
  // the request is done.
  const std::string prompt = translator_system_prompt(target, custom_system_prompt);
  return chat_completions_translate(*client_,
                                    {.provider = name_,
                                     .url = endpoint_ + std::string(path_),
                                     .api_key = api_key_.view(),
                                     .model = model,
                                     .system_prompt = prompt,
                                     .text = text,
                                     .temperature = temperature_,
                                     .max_tokens = std::nullopt},
                                    cancel);
}

// Does not go through `build` as the hosted providers do: the base URL is mandatory here, while
// the key is stored without a check because a server may need none.
Result<std::unique_ptr<TranslationProvider>> OpenAiCompatibleProvider::create(ProviderSettings settings) {
  const std::string_view base = settings.base_url ? trim_unicode_whitespace(*settings.base_url) : std::string_view();
  if (base.empty()) return fail("base_url is required for openai-compatible");
  auto provider = std::make_unique<OpenAiCompatibleProvider>();
  provider->temperature_ = settings.temperature;
  // `base` is a view into the settings, so it is copied into the provider, which outlives them.
  // Only white space has been trimmed at this point; trailing slashes are handled on each
  // translation.
  provider->base_url_ = std::string(base);
  provider->api_key_ = std::move(settings.api_key);
  provider->max_tokens_ = settings.max_tokens;
  provider->client_ = std::move(settings.client);
  return provider;
}

Result<std::string> OpenAiCompatibleProvider::translate(std::string_view text, Language target,
                                                        std::string_view model,
                                                        std::optional<std::string_view> custom_system_prompt,
                                                        const sync::CancellationToken& cancel) const {
  const std::string prompt = translator_system_prompt(target, custom_system_prompt);
  const std::string base = VELUMI_TRY_VALUE(normalize_base_url(base_url_));
  // Stays empty when the stored key is missing or not usable, and the request then carries no
  // Authorization header at all.
  std::optional<std::string_view> key;
  if (has_usable_key(api_key_)) key = api_key_->view();
  return chat_completions_translate(*client_,
                                    {.provider = "openai-compatible",
                                     .url = base + "/chat/completions",
                                     .api_key = key,
                                     .model = model,
                                     .system_prompt = prompt,
                                     .text = text,
                                     .temperature = temperature_,
                                     .max_tokens = max_tokens_},
                                    cancel);
}

}  // namespace velumi::llm
