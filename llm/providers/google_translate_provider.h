#pragma once
// Google Cloud Translation version 2: one JSON POST with the key in the (percent-encoded, never
// shown) query, the first translation back.

#include <array>
#include <optional>
#include <string_view>

#include "llm/providers/keyed_provider.h"

namespace velumi::llm {

class GoogleTranslateProvider final : public KeyedProvider {
 public:
  // The model and the custom prompt are not read.
  static Result<std::unique_ptr<TranslationProvider>> create(ProviderSettings settings);
  Result<std::string> translate(std::string_view text, Language target, std::string_view model,
                                std::optional<std::string_view> custom_system_prompt,
                                const sync::CancellationToken& cancel) const override;
};

}  // namespace velumi::llm
