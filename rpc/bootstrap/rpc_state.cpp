/*
 * Creates the shared server state and guards its set-once application slot.
 */
#include "rpc/bootstrap/rpc_state.h"

#include <cstdio>
#include <cstdlib>

namespace velumi::rpc {

std::shared_ptr<RpcState> RpcState::create(std::shared_ptr<runtime::RuntimeManager> runtime) {
  // The private constructor rules out std::make_shared.
  std::shared_ptr<RpcState> state(new RpcState());
  state->runtime_ = std::move(runtime);
  state->services_ = app::AppServices::create();
  return state;
}

PublishRefusal RpcState::publish_app(std::shared_ptr<app::App> app) {
  if (!app) return PublishRefusal("no app to publish", nullptr);
  std::lock_guard lock(publish_mutex_);
  if (ready_.load(std::memory_order_relaxed)) return PublishRefusal("app already initialized", std::move(app));
  app_ = std::move(app);
  // Stored after `app_`, so a reader whose acquire load sees true also sees the pointer. The mutex
  // only orders competing publishers.
  ready_.store(true, std::memory_order_release);
  return {};
}

app::App& RpcState::app() const { return *app_handle(); }

std::shared_ptr<app::App> RpcState::app_handle() const {
  if (!app_ready()) {
    std::fputs("bootstrap routes must guard app access until ready\n", stderr);
    std::abort();
  }
  return app_;
}

}  // namespace velumi::rpc
