#include "rpc/routes/download_routes.h"

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/json/writer.h"
#include "base/log/log.h"
#include "base/sync/cancellation_token.h"
#include "rpc/server/api_error.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/event_writer.h"
#include "rpc/wire/request_records.h"
#include "runtime/packages/package_registry.h"
#include "runtime/runtime_manager.h"

namespace velumi::rpc {
namespace {

constexpr std::string_view kDownloadRoutesLog = "velumi_rpc::routes::downloads";

// The installs started through the route, by package identifier. Installs of
// one package share one token, so a cancel reaches the running one and the
// ones waiting for it; the entry goes with the last of them, or with the
// cancel, so a later start gets a fresh token.
class RunningInstalls {
 public:
  sync::CancellationToken join(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto [it, added] = running_.try_emplace(id);
    ++it->second.count;
    return it->second.token;
  }
  void leave(const std::string& id, const sync::CancellationToken& token) {
    std::lock_guard lock(mutex_);
    auto it = running_.find(id);
    if (it != running_.end() && it->second.token == token && --it->second.count == 0) running_.erase(it);
  }
  bool cancel(std::string_view id) {
    std::optional<sync::CancellationToken> token;
    {
      std::lock_guard lock(mutex_);
      auto it = running_.find(std::string(id));
      if (it == running_.end()) return false;
      token = it->second.token;
      running_.erase(it);
    }
    token->cancel();  // outside the lock: callbacks of the transfers run here
    return true;
  }

 private:
  struct Entry {
    sync::CancellationToken token;
    std::size_t count = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> running_;
};

// Never torn down: a detached install may end after static destruction began.
RunningInstalls& running_installs() {
  static auto* instance = new RunningInstalls();
  return *instance;
}

void download_job(const runtime::PackageDescriptor& package, std::shared_ptr<runtime::RuntimeManager> runtime,
                  std::shared_ptr<app::DownloadRegistry> registry, sync::CancellationToken cancel) {
  auto installed = runtime::install_package(package, runtime->with_download_cancellation(cancel));
  running_installs().leave(package.id, cancel);
  if (!installed) {
    log::error(kDownloadRoutesLog, "download failed: " + installed.error().to_string(), {{"package", package.id}});
    return;
  }
  // A package whose failure at start is on record shows as installed now.
  if (registry->get(package.id)) runtime->downloads().reporter(package.id)->finish();
}

}  // namespace

bool cancel_package_downloads(std::string_view id) { return running_installs().cancel(id); }

std::vector<Route> downloads_routes(std::shared_ptr<RpcState> state) {
  auto list_downloads = [state](const RouteRequest&, HttpResponse& res) {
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
  auto start_download = [state](const RouteRequest& in, HttpResponse& res) {
    const auto type = in.content_type();
    auto request = wire::read_json_body<wire::StartDownloadRequest>(
        type ? std::optional<std::string_view>(*type) : std::nullopt, in.body);
    if (!request) return reply_text(res, request.error().status, request.error().text);
    std::shared_ptr<runtime::RuntimeManager> runtime = state->runtime();
    if (!runtime) return ApiError{503, "the runtime is not available"}.reply(res);
    // Registered records live as long as the process, so the task may keep a reference.
    const runtime::PackageDescriptor* package = runtime::package_registry()->find(request->model_id);
    if (!package) return ApiError{404, "unknown package " + request->model_id}.reply(res);
    std::thread([package, runtime = std::move(runtime), registry = state->downloads(),
                 cancel = running_installs().join(package->id)] { download_job(*package, runtime, registry, cancel); })
        .detach();
    std::string body;
    json::Writer(body).begin_object().key("operationId").string(request->model_id).end_object();
    res.status = 202;
    res.set_content(std::move(body), "application/json");
  };
  return {Route{"POST", "/downloads", "start_download", std::move(start_download)},
          Route{"GET", "/downloads", "list_downloads", std::move(list_downloads)}};
}

}  // namespace velumi::rpc
