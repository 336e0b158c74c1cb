#pragma once
// Anthropic's messages protocol: the key in "x-api-key", a protocol version
// header, the system prompt as a member, a fixed token limit.

#include "llm/providers/keyed_provider.h"

namespace velumi::llm {

class ClaudeProvider final : public KeyedProvider {
 public:
  static Result<std::unique_ptr<TranslationProvider>> create(ProviderSettings settings);
  Result<std::string> translate(std::string_view text, Language target, std::string_view model,
                                std::optional<std::string_view> custom_system_prompt,
                                const sync::CancellationToken& cancel) const override;
};

}  // namespace velumi::llm
