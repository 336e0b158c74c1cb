#pragma once
// The image-generation service's settings: its authorization server's
// origin, the back-end's streamed responses endpoint, the public OAuth
// client identifier and the name of the service's authorization namespace
// claim. This build carries no values for them: they come from the CMake
// cache variables of the same names, and at start from the environment
// variables, which win when set and not empty:
//
//   VELUMI_CODEX_AUTH_ENDPOINT       `auth_base_url` (scheme and host, no path)
//   VELUMI_CODEX_RESPONSES_ENDPOINT  `responses_url`, used as it stands
//   VELUMI_CODEX_CLIENT_ID           `client_id`
//   VELUMI_CODEX_NAMESPACE_CLAIM     `namespace_claim`
//
// A setting left empty makes sign-in and generation fail at once, before
// anything is sent, with an error naming the variable (`check`).

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error/error.h"

namespace velumi::ai {

struct CodexConfig {
  std::string auth_base_url;
  std::string client_id;
  std::string responses_url;
  std::string namespace_claim;
  std::chrono::seconds device_code_timeout{900};
  // What one exchange with the service may take or gather, so that a
  // service that drips, streams without end or talks without end cannot
  // hold a request, a thread or the memory for ever. Tests make them small.
  // Each request of the account (user code, poll, code exchange, refresh), whole:
  std::chrono::milliseconds exchange_timeout = std::chrono::seconds(60);
  // The image request with its stream, and fetching the image it names:
  std::chrono::milliseconds image_timeout = std::chrono::minutes(10);
  // The reply text one image request gathers from its text deltas:
  std::size_t max_reply_text_bytes = std::size_t{16} << 20;

  // The build's values, each replaced by its environment variable when set.
  static CodexConfig defaults();

  // Fails, naming the first missing setting, unless all four are set, and
  // unless both addresses are https (plain http only to this machine).
  Result<void> check() const;
};

// Whether requests to `url` travel encrypted: https, or http to a loopback
// host (a test's fake service).
bool is_secure_service_url(std::string_view url);

}  // namespace velumi::ai
