/*
 * Fills the set of service origins in one of two ways: a single origin copied into every field, or
 * `service_endpoint` asked for each field with a variable name and the public address as default.
 */
#include "llm/providers/provider_endpoints.h"

#include "runtime/http/service_endpoints.h"

namespace velumi::llm {

ProviderEndpoints ProviderEndpoints::all_at(const std::string& origin) {
  // The values are positional, one per field of the struct; a field added there without a value
  // here would still compile and stay empty.
  return ProviderEndpoints{origin, origin, origin, origin, origin, origin, origin, origin};
}

ProviderEndpoints provider_endpoints() {
  using runtime::service_endpoint;
  return ProviderEndpoints{
      .openai = service_endpoint("VELUMI_OPENAI_ENDPOINT", "https://api.openai.com"),
      .deepseek = service_endpoint("VELUMI_DEEPSEEK_ENDPOINT", "https://api.deepseek.com"),
      .claude = service_endpoint("VELUMI_CLAUDE_ENDPOINT", "https://api.anthropic.com"),
      .gemini = service_endpoint("VELUMI_GEMINI_ENDPOINT", "https://generativelanguage.googleapis.com"),
      .deepl_free = service_endpoint("VELUMI_DEEPL_FREE_ENDPOINT", "https://api-free.deepl.com"),
      .deepl_pro = service_endpoint("VELUMI_DEEPL_PRO_ENDPOINT", "https://api.deepl.com"),
      .google_translate = service_endpoint("VELUMI_GOOGLE_TRANSLATE_ENDPOINT", "https://translation.googleapis.com"),
      .caiyun = service_endpoint("VELUMI_CAIYUN_ENDPOINT", "https://api.interpreter.caiyunai.com"),
  };
}

}  // namespace velumi::llm
