/*
 * Builds the account service in two steps: one overload picks the HTTP client and credential
 * store, where building a client can fail, and the other only assembles the service from the parts
 * it is handed.
 */
#include "app/ai/codex_service.h"

#include "app/config/app_config.h"
#include "runtime/runtime_manager.h"

namespace velumi::app {

Result<std::shared_ptr<CodexService>> make_codex_service(const std::shared_ptr<runtime::RuntimeManager>& runtime) {
  std::shared_ptr<const runtime::HttpClient> web_client;
  if (runtime) {
    web_client = runtime->downloads().client();
  } else {
    auto built = runtime::build_http_client(runtime::HttpSettings{});
    if (!built) return fail(ai::CodexError::runtime_http_client(std::move(built.error())).to_error());
    web_client = std::move(*built);
  }
  // Three arguments select the overload below, so this does not recurse; the plain pointer it
  // returns converts to a successful Result.
  return make_codex_service(ai::CodexConfig::defaults(), std::move(web_client), runtime::session_secret_store());
}

std::shared_ptr<CodexService> make_codex_service(ai::CodexConfig config,
                                                 std::shared_ptr<const runtime::HttpClient> web_client,
                                                 std::shared_ptr<runtime::SecretStore> secrets) {
  return std::make_shared<CodexService>(
      ai::CodexClient(std::move(config), std::move(web_client), ai::codex_token_store_key(std::move(secrets))));
}

}  // namespace velumi::app
