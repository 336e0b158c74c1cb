#include "app/llm/provider_targets.h"

namespace velumi::app {

Result<std::unique_ptr<llm::Translator>> create_provider_translator(const config::AppConfig&,
                                                                    const llm::LlmTarget& target,
                                                                    const std::shared_ptr<runtime::RuntimeManager>&) {
  return fail("Unknown API provider: {}", target.provider_id.value_or(""));
}

std::vector<llm::LlmProviderCatalog> provider_catalog(const config::AppConfig&,
                                                      const std::shared_ptr<runtime::RuntimeManager>&) {
  return {};
}

}  // namespace velumi::app
