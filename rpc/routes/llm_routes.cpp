#include "rpc/routes/llm_routes.h"

#include "app/llm/provider_targets.h"
#include "base/json/writer.h"
#include "llm/catalog/local_model.h"
#include "rpc/server/api_error.h"
#include "rpc/server/client_hangup.h"
#include "rpc/server/json_reply.h"
#include "rpc/server/waiting_places.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/llm_records.h"
#include "rpc/wire/reply_records.h"

namespace velumi::rpc {
namespace {

// The reply to a change that gave up its turn because its client closed
// the connection while it waited for the page being translated: read only
// by a client that half-closed.
ApiError change_given_up() {
  return ApiError{503,
                  "the client closed the connection while the change waited for the language model; "
                  "nothing was changed"};
}

// Selects the target of a well-formed request; a refusal changes nothing.
// Whether it did: not when `client_gone` fired while it waited for the slot.
Result<bool> select_target(const std::shared_ptr<app::App>& handle, const llm::LlmTarget& target,
                           const sync::CancellationToken& client_gone) {
  app::App& app = *handle;
  llm::LlmManager& manager = *app.llm();
  if (target.kind == llm::LlmTargetKind::local) {
    std::optional<llm::LocalModel> model = llm::parse_local_model(target.model_id);
    if (!model) return fail("unknown local model id: {}", target.model_id);
    // A provider id sent with a local target is dropped; the task runs on
    // its own and ends in "ready" or "failed".
    return manager.start_local_load(*model, client_gone).valid();
  }
  if (!target.provider_id) return fail("provider target missing provider_id");
  // The provider reads the key of the running configuration for each
  // request. Held weakly: the application owns the manager that holds it.
  auto current_config = [weak = std::weak_ptr<app::App>(handle)]() -> std::shared_ptr<const app::config::AppConfig> {
    auto app = weak.lock();
    return app ? app->config() : nullptr;
  };
  std::unique_ptr<llm::Translator> provider =
      VELUMI_TRY_VALUE(app::create_provider_translator(std::move(current_config), target, app.runtime()));
  return manager.select_provider(target, std::move(provider), client_gone);
}

}  // namespace

std::vector<Route> llm_routes(std::shared_ptr<RpcState> state) {
  auto get_current = [state](const RouteRequest&, HttpResponse& res) {
    llm::LlmState current = state->app().llm()->state();
    reply_json(res, [&](json::Writer& w) { wire::serialize_llm_state(w, current); });
  };
  auto put_current = [state](const RouteRequest& in, HttpResponse& res) {
    auto type = in.content_type();
    auto request =
        wire::read_json_body<wire::LlmLoadRequest>(type ? std::optional<std::string_view>(*type) : std::nullopt, in.body);
    if (!request) return reply_text(res, request.error().status, request.error().text);
    // `options` is read and checked with the body and has no other effect.
    // The change may wait for a page: a client that leaves meanwhile gives
    // its place back and changes nothing.
    ClientHangup hangup;
    auto selected = select_target(state->app_handle(), request->target, hangup.token());
    if (!selected) return ApiError::internal(selected.error()).reply(res);
    if (!*selected) return change_given_up().reply(res);
    res.status = 204;
  };
  auto delete_current = [state](const RouteRequest&, HttpResponse& res) {
    ClientHangup hangup;
    if (!state->app().llm()->unload(hangup.token())) return change_given_up().reply(res);
    res.status = 204;
  };
  auto get_catalog = [state](const RouteRequest&, HttpResponse& res) {
    app::App& app = state->app();
    // One snapshot of the configuration serves the whole request.
    std::shared_ptr<const app::config::AppConfig> config = app.config();
    wire::LlmCatalog catalog{llm::local_model_catalog(), app::provider_catalog(*config, app.runtime())};
    reply_json(res, [&](json::Writer& w) { wire::serialize_llm_catalog(w, catalog); });
  };
  // A change waits for the page a translation holds the model for (and
  // no longer: it goes before the pages queued behind), so changes get
  // places of their own. The state read never waits.
  auto changes = WaitingPlaces::create("language-model changes", waiting_limits::llm_changes);
  return {Route{"GET", "/llm/current", "get_current_llm", std::move(get_current)},
          Route{"PUT", "/llm/current", "put_current_llm", with_waiting_place(changes, std::move(put_current))},
          Route{"DELETE", "/llm/current", "delete_current_llm", with_waiting_place(changes, std::move(delete_current))},
          // The catalogue may ask a configured server for its models.
          Route{"GET", "/llm/catalog", "get_catalog",
                with_waiting_place(
                    WaitingPlaces::create("model catalogue requests", waiting_limits::provider_catalogues),
                    std::move(get_catalog))}};
}

}  // namespace velumi::rpc
