#pragma once
// DeepL's version 2 text translation: one form POST, the first translation back. The key picks the
// free or the pro endpoint unless a base URL is configured.

#include <array>
#include <optional>
#include <string_view>

#include "llm/providers/keyed_provider.h"

namespace velumi::llm {

// The "target_lang" code of each language ("EN-US" for the few DeepL lacks).
std::string_view deepl_target_code(Language language);

class DeeplProvider final : public KeyedProvider {
 public:
  // The model and the custom prompt are not read.
  static Result<std::unique_ptr<TranslationProvider>> create(ProviderSettings settings);
  Result<std::string> translate(std::string_view text, Language target, std::string_view model,
                                std::optional<std::string_view> custom_system_prompt,
                                const sync::CancellationToken& cancel) const override;

 private:
  std::optional<std::string> base_url_;  // as configured
  std::string free_endpoint_;  // `endpoint_` is the pro origin
};

}  // namespace velumi::llm
