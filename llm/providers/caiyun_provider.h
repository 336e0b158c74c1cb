#pragma once
// The Caiyun translator: one JSON POST with the token in "X-Authorization", for 17 target languages
// only.

#include <array>
#include <optional>
#include <string_view>

#include "llm/providers/keyed_provider.h"

namespace velumi::llm {

// The Caiyun code of a language ("zh-Hant" for Traditional Chinese), or none.
std::optional<std::string_view> caiyun_target_code(Language language);
// The 17 languages Caiyun translates into, in table order.
extern const std::array<Language, 17> CAIYUN_LANGUAGES;

class CaiyunProvider final : public KeyedProvider {
 public:
  // The model and the custom prompt are not read.
  static Result<std::unique_ptr<TranslationProvider>> create(ProviderSettings settings);
  Result<std::string> translate(std::string_view text, Language target, std::string_view model,
                                std::optional<std::string_view> custom_system_prompt,
                                const sync::CancellationToken& cancel) const override;
};

}  // namespace velumi::llm
