/*
 * Serves the configuration and changes it. Reads go straight to the application's current
 * configuration, while the patch and the key removal each hand a function to one shared
 * `ConfigUpdates`, which gives back the resulting configuration or an error. The routes made by
 * `secret_routes` work through the same object.
 */
#include "rpc/routes/config_routes.h"

#include "base/json/writer.h"
#include "rpc/routes/config_updates.h"
#include "rpc/routes/secret_routes.h"
#include "rpc/server/api_error.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/config_patch_reader.h"

namespace velumi::rpc {
namespace {

void reply_config(HttpResponse& res, const app::config::AppConfig& config) {
  res.status = 200;
  res.set_content(json::to_text(config.to_json_value()), "application/json");
}

}  // namespace

// A null `key` removes the stored one. The first provider with the id is changed and the search
// stops there; when none matches, a new entry is appended, so a null key for an unknown id still
// adds a provider.
void set_provider_key(app::config::AppConfig& config, std::string_view id, std::optional<std::string_view> key) {
  std::optional<runtime::SecretText> secret;
  if (key) secret.emplace(*key);
  for (auto& provider : config.providers) {
    if (provider.id != id) continue;
    // Assigning replaces the old key through SecretText, which wipes it.
    provider.api_key = std::move(secret);
    // `secret` has been moved from by now, so the loop must not go on to another match.
    return;
  }
  config.providers.push_back(app::config::ProviderConfig{std::string(id), std::nullopt, std::move(secret)});
}

std::vector<Route> config_routes(std::shared_ptr<RpcState> state, std::shared_ptr<runtime::SecretStore> secrets) {
  auto updates = std::make_shared<ConfigUpdates>(state, std::move(secrets));

  auto get_config = [state](const RouteRequest&, HttpResponse& res) {
    reply_config(res, *state->app().config());
  };
  // Where provider keys live: "memory" while no system keyring answers (the
  // keys last until the program ends), else "system".
  auto get_key_store = [updates](const RouteRequest&, HttpResponse& res) {
    res.status = 200;
    res.set_content(updates->keys_kept_across_restarts() ? R"({"kind":"system"})" : R"({"kind":"memory"})",
                    "application/json");
  };
  auto patch_config = [updates](const RouteRequest& in, HttpResponse& res) {
    auto type = in.content_type();
    auto patch = wire::read_json_body<app::config::ConfigPatch>(
        type ? std::optional<std::string_view>(*type) : std::nullopt, in.body);
    if (!patch) return reply_text(res, patch.error().status, patch.error().text);
    // The body was parsed in full before this, so a malformed one changes nothing. The patch is
    // moved out, which makes the function good for one call.
    auto config = updates->update([&](app::config::AppConfig& c) { c.apply_patch(std::move(*patch)); });
    if (!config) return ApiError::internal(config.error()).reply(res);
    // Replies with what the update returned, not with a second read that might already show a
    // later change.
    reply_config(res, *config);
  };
  auto clear_provider_secret = [updates](const RouteRequest& in, HttpResponse& res) {
    const std::string& id = in.params.at("id");
    auto config = updates->update([&](app::config::AppConfig& c) { set_provider_key(c, id, std::nullopt); });
    if (!config) return ApiError::internal(config.error()).reply(res);
    res.status = 204;
  };
  std::vector<Route> routes{
      Route{"GET", "/config", "get_config", std::move(get_config)},
      Route{"PATCH", "/config", "patch_config", std::move(patch_config)},
      Route{"GET", "/config/key-store", "get_key_store", std::move(get_key_store)},
      Route{"DELETE", "/config/providers/{id}/secret", "clear_provider_secret", std::move(clear_provider_secret)}};
  for (auto& route : secret_routes(updates)) routes.push_back(std::move(route));
  return routes;
}

}  // namespace velumi::rpc
