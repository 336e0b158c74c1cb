// The set-once application slot of the server state: a null object never
// opens the readiness guard, and a second publication leaves the first in
// place.

#include <gtest/gtest.h>

#include "app/app.h"
#include "rpc/bootstrap/rpc_state.h"

namespace velumi::rpc {
namespace {

std::shared_ptr<app::App> make_app(RpcState& state) {
  auto app = app::App::create(app::config::AppConfig{}, nullptr, false, state.clone_bootstrap_handles(), "0.0.0-test");
  EXPECT_TRUE(app) << app.error().to_string();
  return app ? *app : nullptr;
}

TEST(RpcStatePublish, RefusesANullAppAndASecondApp) {
  auto state = RpcState::create(nullptr);
  auto refused = state->publish_app(nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.reason(), "no app to publish");
  EXPECT_FALSE(state->app_ready());

  auto first = make_app(*state);
  ASSERT_EQ(state->publish_app(first), nullptr);
  EXPECT_TRUE(state->app_ready());
  EXPECT_EQ(state->app_handle(), first);

  auto second = make_app(*state);
  refused = state->publish_app(second);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.reason(), "app already initialized");
  EXPECT_EQ(refused.app(), second);
  EXPECT_EQ(state->app_handle(), first);
  EXPECT_TRUE(state->publish_app(nullptr));
  EXPECT_EQ(state->app_handle(), first);
}

}  // namespace
}  // namespace velumi::rpc
