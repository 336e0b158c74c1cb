#pragma once
// Google's Gemini generate-content protocol: the model in the path, the key
// in the query (both percent-encoded, and never shown: addresses in errors
// and logs drop their query), prompt and text each wrapped in a list of text items.

#include "llm/providers/keyed_provider.h"

namespace velumi::llm {

class GeminiProvider final : public KeyedProvider {
 public:
  static Result<std::unique_ptr<TranslationProvider>> create(ProviderSettings settings);
  Result<std::string> translate(std::string_view text, Language target, std::string_view model,
                                std::optional<std::string_view> custom_system_prompt,
                                const sync::CancellationToken& cancel) const override;
};

}  // namespace velumi::llm
