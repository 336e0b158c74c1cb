/*
 * Fills the service's settings from the environment or from values fixed at compile time, and
 * judges whether they are usable. defaults() does no checking, so a configuration has to pass
 * check() before requests are built on it; start_device_login, complete_device_login and
 * generate_image each begin with that call.
 */
#include "ai/codex_config.h"

#include <cstdlib>

#include "runtime/http/url.h"

#ifndef VELUMI_CODEX_AUTH_ENDPOINT
#define VELUMI_CODEX_AUTH_ENDPOINT ""
#endif
#ifndef VELUMI_CODEX_RESPONSES_ENDPOINT
#define VELUMI_CODEX_RESPONSES_ENDPOINT ""
#endif
#ifndef VELUMI_CODEX_CLIENT_ID
#define VELUMI_CODEX_CLIENT_ID ""
#endif
#ifndef VELUMI_CODEX_NAMESPACE_CLAIM
#define VELUMI_CODEX_NAMESPACE_CLAIM ""
#endif

namespace velumi::ai {
namespace {

// A variable that is set but empty counts as unset, so the environment can replace a built-in
// value but cannot blank it. The text is copied at once because getenv's pointer may not survive a
// later change to the environment.
std::string setting(const char* variable, const char* built_in) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(built_in);
}

Result<void> require(const std::string& value, std::string_view variable) {
  if (!value.empty()) return {};
  return fail(
      "this build of Velumi has no sign-in service for image generation configured: the environment variable `{}` "
      "is not set",
      variable);
}

Result<void> require_secure(const std::string& url, std::string_view variable) {
  if (is_secure_service_url(url)) return {};
  return fail("the image-generation service's address `{}` from `{}` must use https", runtime::display_url(url),
              variable);
}

}  // namespace

CodexConfig CodexConfig::defaults() {
  CodexConfig config;
  config.auth_base_url = setting("VELUMI_CODEX_AUTH_ENDPOINT", VELUMI_CODEX_AUTH_ENDPOINT);
  config.responses_url = setting("VELUMI_CODEX_RESPONSES_ENDPOINT", VELUMI_CODEX_RESPONSES_ENDPOINT);
  config.client_id = setting("VELUMI_CODEX_CLIENT_ID", VELUMI_CODEX_CLIENT_ID);
  config.namespace_claim = setting("VELUMI_CODEX_NAMESPACE_CLAIM", VELUMI_CODEX_NAMESPACE_CLAIM);
  return config;
}

Result<void> CodexConfig::check() const {
  VELUMI_TRY(require(auth_base_url, "VELUMI_CODEX_AUTH_ENDPOINT"));
  VELUMI_TRY(require(responses_url, "VELUMI_CODEX_RESPONSES_ENDPOINT"));
  VELUMI_TRY(require(client_id, "VELUMI_CODEX_CLIENT_ID"));
  VELUMI_TRY(require(namespace_claim, "VELUMI_CODEX_NAMESPACE_CLAIM"));
  // Addresses are judged after the presence tests, so that a missing one is reported as not set
  // rather than as not https.
  VELUMI_TRY(require_secure(auth_base_url, "VELUMI_CODEX_AUTH_ENDPOINT"));
  VELUMI_TRY(require_secure(responses_url, "VELUMI_CODEX_RESPONSES_ENDPOINT"));
  return {};
}

bool is_secure_service_url(std::string_view url) {
  const auto parts = runtime::url_scheme_and_host(url);
  // An address that cannot be taken apart is refused.
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  if (parts->scheme != "http") return false;
  const std::string& host = parts->host;
  // The IPv6 loopback is accepted with and without brackets, so the test holds for either form of
  // host.
  return host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.");
}

}  // namespace velumi::ai
