/*
 * Builds the image service's routes, whose handlers share the server state through a captured
 * pointer. The account handlers call the application and wait for its answer before they reply,
 * while the image handler checks the request, starts a job and replies with its identifier. Those
 * checks run from body to open project to settings, and the first that fails decides the reply.
 */
#include "rpc/routes/codex_routes.h"

#include <optional>
#include <string>

#include "rpc/operations/job_places.h"
#include "rpc/routes/codex_image_job.h"
#include "rpc/server/api_error.h"
#include "rpc/server/client_hangup.h"
#include "rpc/server/json_reply.h"
#include "rpc/server/waiting_places.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/reply_records.h"
#include "rpc/wire/request_records.h"

namespace velumi::rpc {

std::vector<Route> codex_routes(std::shared_ptr<RpcState> state) {
  auto get_status = [state](const RouteRequest&, HttpResponse& res) {
    auto status = state->app().codex_auth_status();
    if (!status) return ApiError::internal(status.error()).reply(res);
    reply_json(res, [&](json::Writer& w) { wire::serialize_codex_auth_status(w, *status); });
  };
  auto start_login = [state](const RouteRequest&, HttpResponse& res) {
    // The user-code request waits on the service: it stops when the client
    // that asked has gone, so abandoned calls hold no connection.
    ClientHangup hangup;
    // `hangup` has to stay in scope until the sign-in returns, since its token is what ends the
    // wait.
    auto login = state->app().codex_sign_in(hangup.token());
    if (!login) return ApiError::internal(login.error()).reply(res);
    reply_json(res, [&](json::Writer& w) { wire::serialize_codex_device_login(w, *login); });
  };
  auto delete_session = [state](const RouteRequest&, HttpResponse& res) {
    if (auto out = state->app().codex_sign_out(); !out) return ApiError::internal(out.error()).reply(res);
    res.status = 204;
  };
  auto start_image = [state](const RouteRequest& in, HttpResponse& res) {
    const auto type = in.content_type();
    auto options = wire::read_json_body<wire::CodexImageGenerationOptions>(
        type ? std::optional<std::string_view>(*type) : std::nullopt, in.body);
    if (!options) return reply_text(res, options.error().status, options.error().text);
    // Taken once and handed on, so the job works on the very project checked here.
    std::shared_ptr<app::Project> project = state->app().current_project();
    if (!project) return ApiError::bad_request("no project open").reply(res);
    // Without its settings the service cannot be reached: said now, not
    // by a job that fails a moment later.
    if (auto ready = state->app().codex()->client().config().check(); !ready)
      return ApiError::internal(ready.error()).reply(res);
    auto id = start_codex_image_job(*state, std::move(project), std::move(*options));
    // A project that began to close after the check above is still refused here, with 400.
    if (!id) return reply_job_refusal(id.error(), res);
    reply_operation_id(res, *id);
  };
  // The places are created once, as the routes are built, so all sign-in requests draw on the same
  // limit; the other routes here take none.
  return {Route{"GET", "/ai/codex/auth/status", "get_codex_auth_status", std::move(get_status)},
          Route{"POST", "/ai/codex/auth/device-code", "start_codex_device_login",
                with_waiting_place(WaitingPlaces::create("sign-ins", waiting_limits::account_sign_ins),
                                   std::move(start_login))},
          Route{"DELETE", "/ai/codex/auth/session", "delete_codex_session", std::move(delete_session)},
          Route{"POST", "/ai/codex/images", "start_codex_image_generation", std::move(start_image)}};
}

}  // namespace velumi::rpc
