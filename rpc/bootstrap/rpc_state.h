#pragma once
// The shared server state: what the server needs before the application
// object exists (runtime manager, job and download registries, event bus),
// and the set-once slot into which start-up publishes the application object.
// Every handler, the readiness guard and start-up hold it through a
// shared_ptr for the life of the process.
//
//   auto state = RpcState::create(runtime);
//   ... bind and start the server: application routes answer 503 ...
//   auto app = App::create(config, runtime, cpu, state->clone_bootstrap_handles(), version);
//   if (auto refused = state->publish_app(*app)) return fail("{}", refused.reason());

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
#include "app/events/app_services.h"
#include "rpc/server/decode_budget.h"
#include "rpc/server/stream_slots.h"
#include "rpc/server/waiting_places.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::rpc {

// The answer of `RpcState::publish_app`: compares equal to nullptr and
// converts to false when the application object was published; otherwise
// holds the reason and gives the object back.
class PublishRefusal {
 public:
  PublishRefusal() = default;
  PublishRefusal(std::string reason, std::shared_ptr<app::App> app)
      : reason_(std::move(reason)), app_(std::move(app)) {}

  explicit operator bool() const { return !reason_.empty(); }
  friend bool operator==(const PublishRefusal& r, std::nullptr_t) { return !r; }

  // "app already initialized" or "no app to publish".
  const std::string& reason() const { return reason_; }
  const std::shared_ptr<app::App>& app() const { return app_; }

 private:
  std::string reason_;
  std::shared_ptr<app::App> app_;
};

class RpcState {
 public:
  // The runtime manager may be null until the runtime subsystem exists.
  static std::shared_ptr<RpcState> create(std::shared_ptr<runtime::RuntimeManager> runtime);

  const std::shared_ptr<runtime::RuntimeManager>& runtime() const { return runtime_; }
  const std::shared_ptr<app::JobRegistry>& jobs() const { return services_.jobs; }
  const std::shared_ptr<app::DownloadRegistry>& downloads() const { return services_.downloads; }
  const std::shared_ptr<app::EventBus>& bus() const { return services_.bus; }

  // The places of the long-lived streams (event streams, agent session
  // streams); the server sets their limit from its connection caps.
  const std::shared_ptr<StreamSlots>& streams() const { return streams_; }

  // The memory that decoding uploaded images may take at once, shared by
  // every route that decodes one. Tests give a smaller one before the
  // first request.
  DecodeBudget& decodes() const { return *decodes_; }
  void set_decodes(std::shared_ptr<DecodeBudget> budget) { decodes_ = std::move(budget); }

  // The places of the requests that create, import, open, close or delete
  // a project (they wait for the open project's jobs), shared by the
  // project routes and the agent tools that open and close projects.
  const std::shared_ptr<WaitingPlaces>& project_changes() const { return project_changes_; }

  // New references to the same registries and bus, for `App::create`.
  app::AppServices clone_bootstrap_handles() const { return services_; }

  // Stores `app` if the slot is empty. A filled slot, or a null `app`
  // (which would let the guard pass requests to nothing), is refused and
  // the slot is left as it was.
  PublishRefusal publish_app(std::shared_ptr<app::App> app);
  // An acquire read; never waits.
  bool app_ready() const { return ready_.load(std::memory_order_acquire); }
  // The published application object. Calling it before publication is a
  // programming error and stops the process.
  app::App& app() const;
  std::shared_ptr<app::App> app_handle() const;

 private:
  RpcState() = default;

  std::shared_ptr<runtime::RuntimeManager> runtime_;
  app::AppServices services_;
  std::shared_ptr<StreamSlots> streams_ = StreamSlots::create(stream_limit(ConnectionLimits{}));
  std::shared_ptr<DecodeBudget> decodes_ = std::make_shared<DecodeBudget>();
  std::shared_ptr<WaitingPlaces> project_changes_ =
      WaitingPlaces::create("project changes", waiting_limits::project_changes);
  std::mutex publish_mutex_;
  std::shared_ptr<app::App> app_;  // written once, before `ready_`
  std::atomic<bool> ready_{false};
};

}  // namespace velumi::rpc
