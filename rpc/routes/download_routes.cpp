#include "rpc/routes/download_routes.h"

#include <httplib.h>

#include <thread>

#include "base/json/writer.h"
#include "base/log/log.h"
#include "rpc/server/api_error.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/event_writer.h"
#include "rpc/wire/request_records.h"
#include "runtime/packages/package_registry.h"
#include "runtime/runtime_manager.h"

namespace velumi::rpc {
namespace {

constexpr std::string_view kLogTarget = "velumi_rpc::routes::downloads";

void download_job(const runtime::PackageDescriptor& package, std::shared_ptr<runtime::RuntimeManager> runtime,
                  std::shared_ptr<app::DownloadRegistry> registry) {
  auto installed = runtime::install_package(package, *runtime);
  if (!installed) {
    log::error(kLogTarget, "download failed: " + installed.error().to_string(), {{"package", package.id}});
    return;
  }
  // A package whose failure at start is on record shows as installed now.
  if (registry->get(package.id)) runtime->downloads().reporter(package.id)->finish();
}

}  // namespace

std::vector<Route> downloads_routes(std::shared_ptr<RpcState> state) {
  auto list_downloads = [state](const RouteRequest&, httplib::Response& res) {
    std::vector<app::DownloadProgress> records;
    for (auto& [id, record] : state->downloads()->entries()) records.push_back(std::move(record));
    std::string body;
    json::Writer w(body);
    w.begin_object();
    wire::write_download_list(w, "downloads", records);
    w.end_object();
    res.status = 200;
    res.set_content(std::move(body), "application/json");
  };
  auto start_download = [state](const RouteRequest& in, httplib::Response& res) {
    const auto type = in.content_type();
    auto request = wire::read_json_body<wire::StartDownloadRequest>(
        type ? std::optional<std::string_view>(*type) : std::nullopt, in.body);
    if (!request) return reply_text(res, request.error().status, request.error().text);
    std::shared_ptr<runtime::RuntimeManager> runtime = state->runtime();
    if (!runtime) return ApiError{503, "the runtime is not available"}.reply(res);
    // Registered records live as long as the process, so the task may keep a reference.
    const runtime::PackageDescriptor* package = runtime::package_registry()->find(request->model_id);
    if (!package) return ApiError{404, "unknown package " + request->model_id}.reply(res);
    std::thread([package, runtime = std::move(runtime), registry = state->downloads()] {
      download_job(*package, runtime, registry);
    }).detach();
    std::string body;
    json::Writer(body).begin_object().key("operationId").string(request->model_id).end_object();
    res.status = 202;
    res.set_content(std::move(body), "application/json");
  };
  return {Route{"POST", "/downloads", "start_download", std::move(start_download)},
          Route{"GET", "/downloads", "list_downloads", std::move(list_downloads)}};
}

}  // namespace velumi::rpc
