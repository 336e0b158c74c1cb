#include "rpc/routes/history_routes.h"

#include <cstdint>
#include <expected>
#include <optional>

#include "app/app.h"
#include "app/store/history.h"
#include "base/json/writer.h"
#include "core/protocol/op_readers.h"
#include "rpc/server/api_error.h"
#include "rpc/wire/body_reading.h"

namespace velumi::rpc {
namespace {

// The member is written even when null: clients tell "nothing to undo"
// from an old reply by it.
void reply_epoch(HttpResponse& res, std::optional<std::uint64_t> epoch) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("epoch");
  if (epoch) {
    w.u64(*epoch);
  } else {
    w.null();
  }
  w.end_object();
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

// "?step=edit" moves a whole step of the user (an edit with the render that
// joined it); without it one entry moves, as for every other client.
std::expected<bool, ApiError> whole_step(const RouteRequest& in) {
  if (!in.http.has_param("step")) return false;
  const std::string step = in.http.get_param_value("step");
  if (step == "edit") return true;
  return std::unexpected(ApiError::bad_request(fmt::format("unknown history step `{}`", step)));
}

// A client's mistake is a 4xx: no project open (400), an operation that
// does not fit the scene (409, the scene as it is now refuses it). Anything
// else failed on the server's side.
ApiError history_error(const Error& error) {
  if (error.to_string() == app::kNoProjectOpen) return ApiError::bad_request(error.to_string());
  if (app::store::is_refused_apply(error)) return ApiError{409, error.to_string()};
  return ApiError::internal(error);
}

}  // namespace

std::vector<Route> history_routes(std::shared_ptr<RpcState> state) {
  auto apply_command = [state](const RouteRequest& in, HttpResponse& res) {
    auto type = in.content_type();
    auto op = wire::read_json_body<core::Op>(type ? std::optional<std::string_view>(*type) : std::nullopt, in.body);
    if (!op) return reply_text(res, op.error().status, op.error().text);
    auto epoch = state->app().apply(std::move(*op));
    if (!epoch) return history_error(epoch.error()).reply(res);
    reply_epoch(res, *epoch);
  };
  // Undo and redo take no body; one sent anyway is ignored.
  auto undo = [state](const RouteRequest& in, HttpResponse& res) {
    auto step = whole_step(in);
    if (!step) return step.error().reply(res);
    auto epoch = *step ? state->app().undo_step() : state->app().undo();
    if (!epoch) return history_error(epoch.error()).reply(res);
    reply_epoch(res, *epoch);
  };
  auto redo = [state](const RouteRequest& in, HttpResponse& res) {
    auto step = whole_step(in);
    if (!step) return step.error().reply(res);
    auto epoch = *step ? state->app().redo_step() : state->app().redo();
    if (!epoch) return history_error(epoch.error()).reply(res);
    reply_epoch(res, *epoch);
  };
  return {Route{"POST", "/history/apply", "apply_command", std::move(apply_command)},
          Route{"POST", "/history/undo", "undo", std::move(undo)},
          Route{"POST", "/history/redo", "redo", std::move(redo)}};
}

}  // namespace velumi::rpc
