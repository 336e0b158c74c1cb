#include "rpc/routes/project_routes.h"

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "app/project/project_folders.h"
#include "base/json/writer.h"
#include "rpc/routes/export_routes.h"
#include "rpc/server/api_error.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/reply_records.h"
#include "rpc/wire/request_records.h"

namespace velumi::rpc {
namespace {

namespace fs = std::filesystem;
namespace projects = app::projects;

void reply_summary(httplib::Response& res, const app::ProjectSummary& summary) {
  std::string body;
  json::Writer w(body);
  wire::serialize_project_summary(w, summary);
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

// Unicode White_Space, as a trim of a user-typed name expects (a
// no-break space pasted around a title included).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scalar value starting at byte `i` and its length; the JSON reader
// has checked the text is UTF-8.
std::pair<char32_t, std::size_t> scalar_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = std::min<std::size_t>(c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4, s.size() - i);
  char32_t value = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) value = (value << 6) | (s[i + k] & 0x3F);
  return {value, len};
}

std::string trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, len] = scalar_at(s, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    auto [c, len] = scalar_at(s, i);
    i += len;
    if (!is_white_space(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

// The directory an identifier names, which must exist: 400 for an
// identifier without a slug, 404 "project {id}" for a missing directory.
std::expected<fs::path, ApiError> existing_project_dir(const fs::path& data_dir, const std::string& id) {
  auto dir = projects::resolve_project_dir(data_dir, id);
  if (!dir) return std::unexpected(ApiError::bad_request(dir.error().to_string()));
  std::error_code ec;
  const bool missing = fs::symlink_status(*dir, ec).type() == fs::file_type::not_found || ec;
  if (missing) return std::unexpected(ApiError{404, "project " + id});
  return *dir;
}

}  // namespace

std::vector<Route> projects_routes(std::shared_ptr<RpcState> state) {
  auto data_dir = [state] { return state->app().config()->data.path; };

  auto list_projects = [data_dir](const RouteRequest&, httplib::Response& res) {
    auto list = projects::list_projects(data_dir());
    if (!list) return ApiError::internal(list.error()).reply(res);
    std::string body;
    json::Writer w(body);
    wire::serialize_project_list(w, *list);
    res.status = 200;
    res.set_content(std::move(body), "application/json");
  };

  auto create_project = [state, data_dir](const RouteRequest& in, httplib::Response& res) {
    auto request = wire::read_json_body<wire::CreateProjectRequest>(in.content_type(), in.body);
    if (!request) return reply_text(res, request.error().status, request.error().text);
    std::string name = trim_white_space(request->name);
    if (name.empty()) return ApiError::bad_request("name must not be empty").reply(res);
    auto project = state->app().create_managed_project(data_dir(), name);
    if (!project) return ApiError::internal(project.error()).reply(res);
    reply_summary(res, (*project)->summary());
  };

  auto import_project = [state, data_dir](const RouteRequest& in, httplib::Response& res) {
    if (in.body.empty()) return ApiError::bad_request("empty archive body").reply(res);
    auto archive = std::as_bytes(std::span(in.body));
    auto project = state->app().import_project(
        data_dir(), std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()));
    if (!project) return ApiError::internal(project.error()).reply(res);
    reply_summary(res, (*project)->summary());
  };

  auto put_current_project = [state, data_dir](const RouteRequest& in, httplib::Response& res) {
    auto request = wire::read_json_body<wire::OpenProjectRequest>(in.content_type(), in.body);
    if (!request) return reply_text(res, request.error().status, request.error().text);
    const fs::path data = data_dir();
    auto dir = existing_project_dir(data, request->id);
    if (!dir) return dir.error().reply(res);
    auto project = state->app().open_managed_project(data, request->id);
    if (!project) return ApiError::internal(project.error()).reply(res);
    reply_summary(res, (*project)->summary());
  };

  auto delete_current_project = [state](const RouteRequest&, httplib::Response& res) {
    auto closed = state->app().close_project();
    if (!closed) return ApiError::internal(closed.error()).reply(res);
    res.status = 204;
  };

  auto delete_project = [state, data_dir](const RouteRequest& in, httplib::Response& res) {
    const std::string& id = in.params.at("id");
    auto dir = existing_project_dir(data_dir(), id);
    if (!dir) return dir.error().reply(res);
    auto deleted = state->app().delete_project(*dir);
    if (!deleted) return ApiError::internal(deleted.error()).reply(res);
    res.status = 204;
  };

  auto export_project = [state](const RouteRequest& in, httplib::Response& res) {
    export_current_project(*state, in, res);
  };

  return {Route{"GET", "/projects", "list_projects", std::move(list_projects)},
          Route{"POST", "/projects", "create_project", std::move(create_project)},
          Route{"POST", "/projects/import", "import_project", std::move(import_project)},
          Route{"PUT", "/projects/current", "put_current_project", std::move(put_current_project)},
          Route{"DELETE", "/projects/current", "delete_current_project", std::move(delete_current_project)},
          Route{"DELETE", "/projects/{id}", "delete_project", std::move(delete_project)},
          Route{"POST", "/projects/current/export", "export_current_project", std::move(export_project)}};
}

}  // namespace velumi::rpc
