#pragma once
// The chat-completions services: OpenAI, DeepSeek, and any server that
// speaks the same protocol at an address the user configures. One request
// routine serves all three; each fixes only its address, key, temperature
// and token limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/providers/keyed_provider.h"

namespace velumi::llm {

struct ChatCompletionsCall {
  std::string_view provider;  // the name in error texts
  std::string url;
  std::optional<std::string_view> api_key;  // sent as a bearer token when present
  std::string_view model;
  std::string_view system_prompt;
  std::string_view text;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
};

// POST {"model","messages":[system, user],"temperature"?,"max_tokens"?} and
// the text at choices[0].message.content.
Result<std::string> chat_completions_translate(const runtime::HttpClient& client, const ChatCompletionsCall& call,
                                               const sync::CancellationToken& cancel);

// The configured base URL trimmed of white space, then of every trailing
// "/"; "OpenAI-compatible base URL is required" when nothing is left.
Result<std::string> normalize_base_url(std::string_view base_url);

// OpenAI and DeepSeek: a fixed origin and path, the stored key, the
// provider's own temperature.
class HostedChatProvider : public KeyedProvider {
 public:
  Result<std::string> translate(std::string_view text, Language target, std::string_view model,
                                std::optional<std::string_view> custom_system_prompt,
                                const sync::CancellationToken& cancel) const override;

 protected:
  HostedChatProvider(std::string_view name, std::string_view path, std::optional<double> temperature)
      : name_(name), path_(path), temperature_(temperature) {}

 private:
  std::string_view name_;
  std::string_view path_;
  std::optional<double> temperature_;
};

class OpenAiProvider final : public HostedChatProvider {
 public:
  OpenAiProvider() : HostedChatProvider("openai", "/v1/chat/completions", std::nullopt) {}
  static Result<std::unique_ptr<TranslationProvider>> create(ProviderSettings settings);
};

// No version segment in its path; always a temperature of 1.3.
class DeepSeekProvider final : public HostedChatProvider {
 public:
  DeepSeekProvider() : HostedChatProvider("deepseek", "/chat/completions", 1.3) {}
  static Result<std::unique_ptr<TranslationProvider>> create(ProviderSettings settings);
};

class OpenAiCompatibleProvider final : public TranslationProvider {
 public:
  static Result<std::unique_ptr<TranslationProvider>> create(ProviderSettings settings);
  Result<std::string> translate(std::string_view text, Language target, std::string_view model,
                                std::optional<std::string_view> custom_system_prompt,
                                const sync::CancellationToken& cancel) const override;
  const std::string& base_url() const { return base_url_; }
  const std::optional<runtime::SecretText>& api_key() const { return api_key_; }

 private:
  std::optional<double> temperature_;
  std::string base_url_;  // trimmed
  std::optional<runtime::SecretText> api_key_;  // as configured
  std::optional<std::uint32_t> max_tokens_;
  std::shared_ptr<const runtime::HttpClient> client_;
};

}  // namespace velumi::llm
