/*
 * Works out the base address of each outside service from its environment variable or a built-in
 * default, keeping nothing between calls.
 */
#include "runtime/http/service_endpoints.h"

#include <cstdlib>
#include <string_view>

namespace velumi::runtime {
std::string service_endpoint(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  // A variable that is set but empty counts as unset, and a value ending in "/x//" is cut to "/x".
  std::string text = value && *value ? std::string(value) : std::string(fallback);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

ServiceEndpoints service_endpoints() {
  return ServiceEndpoints{
      .hub = service_endpoint("HF_ENDPOINT", "https://huggingface.co"),
      .releases = service_endpoint("VELUMI_RELEASES_ENDPOINT", "https://github.com"),
      .package_index = service_endpoint("VELUMI_PACKAGE_INDEX_ENDPOINT", "https://pypi.org"),
      .font_files = service_endpoint("VELUMI_FONT_FILES_ENDPOINT", "https://raw.githubusercontent.com"),
  };
}

}  // namespace velumi::runtime
