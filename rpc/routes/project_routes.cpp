/*
 * Serves the project group by translating between HTTP and the application object. Each handler
 * parses its input, calls one application or project-folder function and maps failures to a
 * status: the client's mistakes to 400 or 404, the rest to 500. Handlers that change which project
 * is open share the waiting places of `project_changes`, exports have their own, and listing waits
 * for none. Routes that take an identifier resolve it through `existing_project_dir` before they
 * act.
 */
#include "rpc/routes/project_routes.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "app/project/project_folders.h"
#include "base/json/writer.h"
#include "base/text/unicode_trim.h"
#include "rpc/routes/export_routes.h"
#include "rpc/server/api_error.h"
#include "rpc/server/waiting_places.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/reply_records.h"
#include "rpc/wire/request_records.h"

namespace velumi::rpc {
namespace {

namespace fs = std::filesystem;
namespace projects = app::projects;

// Shared by create, import and open, so all three answer with the same JSON record and status 200.
void reply_summary(HttpResponse& res, const app::ProjectSummary& summary) {
  std::string body;
  json::Writer w(body);
  wire::serialize_project_summary(w, summary);
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

// The directory an identifier names, which must exist: 400 for an
// identifier without a slug, 404 "project {id}" for a missing directory.
std::expected<fs::path, ApiError> existing_project_dir(const fs::path& data_dir, const std::string& id) {
  auto dir = projects::resolve_project_dir(data_dir, id);
  if (!dir) return std::unexpected(ApiError::bad_request(dir.error().to_string()));
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link still counts as
  // present. A lookup that fails for another reason, such as denied access, is answered as missing
  // too.
  const bool missing = fs::symlink_status(*dir, ec).type() == fs::file_type::not_found || ec;
  if (missing) return std::unexpected(ApiError{404, "project " + id});
  return *dir;
}

}  // namespace

std::vector<Route> projects_routes(std::shared_ptr<RpcState> state) {
  // Asks for the configuration on every call instead of keeping the path, so handlers use the data
  // directory that is configured when the request arrives.
  auto data_dir = [state] { return state->app().config()->data.path; };

  auto list_projects = [data_dir](const RouteRequest&, HttpResponse& res) {
    auto list = projects::list_projects(data_dir());
    if (!list) return ApiError::internal(list.error()).reply(res);
    std::string body;
    json::Writer w(body);
    wire::serialize_project_list(w, *list);
    res.status = 200;
    res.set_content(std::move(body), "application/json");
  };

  auto create_project = [state, data_dir](const RouteRequest& in, HttpResponse& res) {
    auto request = wire::read_json_body<wire::CreateProjectRequest>(in.content_type(), in.body);
    if (!request) return reply_text(res, request.error().status, request.error().text);
    // Unicode White_Space, as a trim of a user-typed name expects (a
    // no-break space pasted around a title included).
    std::string name(trim_unicode_whitespace(request->name));
    // Tested after the trim, so a name of three spaces is refused just like "". A name such as "
    // Book 1 " goes on as "Book 1".
    if (name.empty()) return ApiError::bad_request("name must not be empty").reply(res);
    auto project = state->app().create_managed_project(data_dir(), name);
    if (!project) return ApiError::internal(project.error()).reply(res);
    reply_summary(res, (*project)->summary());
  };

  auto import_project = [state, data_dir](const RouteRequest& in, HttpResponse& res) {
    if (in.body.empty()) return ApiError::bad_request("empty archive body").reply(res);
    // A view of the request body, not a copy: it is valid only while `in` lives, which covers the
    // import because that runs inside this call.
    auto archive = std::as_bytes(std::span(in.body));
    auto project = state->app().import_project(
        data_dir(), std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()));
    // An archive that is not a project is the client's mistake.
    if (!project && project.error().fault == app::archive::ImportFault::archive)
      return ApiError::bad_request(project.error().error.to_string()).reply(res);
    // Every fault other than a bad archive ends here as a 500.
    if (!project) return ApiError::internal(project.error().error).reply(res);
    reply_summary(res, (*project)->summary());
  };

  auto put_current_project = [state, data_dir](const RouteRequest& in, HttpResponse& res) {
    auto request = wire::read_json_body<wire::OpenProjectRequest>(in.content_type(), in.body);
    if (!request) return reply_text(res, request.error().status, request.error().text);
    // Read once, so that the check and the opening below use the same root even if the
    // configuration changes in between.
    const fs::path data = data_dir();
    auto dir = existing_project_dir(data, request->id);
    if (!dir) return dir.error().reply(res);
    // Opening takes the identifier and not the checked path; `dir` only decides between the 400 or
    // 404 above and going on.
    auto project = state->app().open_managed_project(data, request->id);
    if (!project) return ApiError::internal(project.error()).reply(res);
    reply_summary(res, (*project)->summary());
  };

  auto delete_current_project = [state](const RouteRequest&, HttpResponse& res) {
    auto closed = state->app().close_project();
    if (!closed) return ApiError::internal(closed.error()).reply(res);
    res.status = 204;
  };

  auto delete_project = [state, data_dir](const RouteRequest& in, HttpResponse& res) {
    const std::string& id = in.params.at("id");
    // Unlike opening, deletion is handed the resolved path, so the identifier from the URL is not
    // resolved a second time here.
    auto dir = existing_project_dir(data_dir(), id);
    if (!dir) return dir.error().reply(res);
    auto deleted = state->app().delete_project(*dir);
    if (!deleted) return ApiError::internal(deleted.error()).reply(res);
    res.status = 204;
  };

  auto export_project = [state](const RouteRequest& in, HttpResponse& res) {
    export_current_project(*state, in, res);
  };

  // Creating, importing, opening, closing and deleting a project wait, one
  // after the other, for the open project's jobs to end (the agent tools
  // that open and close projects take the same places); an export renders
  // and encodes every page while its client waits.
  const std::shared_ptr<WaitingPlaces>& changes = state->project_changes();
  // These places belong to this route table, whereas `changes` comes from the shared state. An
  // export therefore takes no place from opening or closing a project.
  auto exports = WaitingPlaces::create("exports", waiting_limits::exports);
  // A project archive holds every image of the project.
  Route import{"POST", "/projects/import", "import_project", with_waiting_place(changes, std::move(import_project))};
  import.body_limit = wire::request_body_limit;
  // `import` is built beforehand because its body limit is set after construction; the other
  // routes keep the default limit.
  return {Route{"GET", "/projects", "list_projects", std::move(list_projects)},
          Route{"POST", "/projects", "create_project", with_waiting_place(changes, std::move(create_project))},
          std::move(import),
          Route{"PUT", "/projects/current", "put_current_project",
                with_waiting_place(changes, std::move(put_current_project))},
          Route{"DELETE", "/projects/current", "delete_current_project",
                with_waiting_place(changes, std::move(delete_current_project))},
          Route{"DELETE", "/projects/{id}", "delete_project", with_waiting_place(changes, std::move(delete_project))},
          Route{"POST", "/projects/current/export", "export_current_project",
                with_waiting_place(exports, std::move(export_project))}};
}

}  // namespace velumi::rpc
