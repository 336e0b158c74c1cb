#include "rpc/routes/secret_routes.h"

#include <optional>
#include <string>

#include "rpc/routes/config_routes.h"
#include "rpc/server/api_error.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/request_records.h"
#include "runtime/secrets/secret_text.h"

namespace velumi::rpc {
std::vector<Route> secret_routes(std::shared_ptr<ConfigUpdates> updates) {
  // The secret is taken as sent: an empty or blank one removes the
  // provider's credential entry when the keys are written.
  auto set_provider_secret = [updates](const RouteRequest& in, HttpResponse& res) {
    auto type = in.content_type();
    auto request = wire::read_json_body<wire::ProviderSecretRequest>(
        type ? std::optional<std::string_view>(*type) : std::nullopt, in.body);
    if (!request) return reply_text(res, request.error().status, request.error().text);
    const std::string& id = in.params.at("id");
    auto config = updates->update([&](app::config::AppConfig& c) { set_provider_key(c, id, request->secret); });
    runtime::SecretText::wipe(request->secret);
    if (!config) return ApiError::internal(config.error()).reply(res);
    res.status = 204;
  };
  return {Route{"PUT", "/config/providers/{id}/secret", "set_provider_secret", std::move(set_provider_secret)}};
}

}  // namespace velumi::rpc
