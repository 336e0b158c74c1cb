#pragma once
// The configuration routes on a real loopback server, with an in-memory
// credential store and a data root of the test's own. The configuration
// holds one provider "openai" with the key `openai_key` and one "local"
// without a key.

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/tests/scratch_dir.h"
#include "rpc/routes/config_routes.h"
#include "rpc/server/http_server.h"
#include "rpc/tests/server_test_support.h"
#include "runtime/secrets/memory_secret_store.h"

namespace velumi::rpc::testing {

class ConfigServerFixture : public ::testing::Test {
 protected:
  // `store` serves the routes instead of `secrets_` when given.
  void start(std::string_view openai_key, std::optional<std::string> data_path,
             std::shared_ptr<runtime::SecretStore> store = nullptr) {
    data_root_.emplace(scratch_.path());
    app::config::AppConfig config = app::config::AppConfig::defaults();
    if (data_path) config.data.path = *data_path;
    config.providers.push_back({"openai", "https://api.example", runtime::SecretText(openai_key)});
    config.providers.push_back({"local", std::nullopt, std::nullopt});
    serve(std::move(config), store ? std::move(store) : secrets_);
  }

  // Publishes an application made from `config` and serves the
  // configuration routes, with the routes `more` makes for the same state;
  // `before_start` may mount more on the server before it serves.
  void serve(app::config::AppConfig config, std::shared_ptr<runtime::SecretStore> store,
             const std::function<std::vector<Route>(std::shared_ptr<RpcState>)>& more = {},
             const std::function<void(HttpServer&, std::shared_ptr<RpcState>)>& before_start = {}) {
    if (!data_root_) data_root_.emplace(scratch_.path());
    state_ = RpcState::create(nullptr);
    auto app = app::App::create(std::move(config), nullptr, false, state_->clone_bootstrap_handles(), "0.0.0-test");
    ASSERT_TRUE(app) << app.error().to_string();
    ASSERT_EQ(state_->publish_app(*app), nullptr);

    Router router;
    router.merge(config_routes(state_, std::move(store)), RouteGroup::application);
    if (more) router.merge(more(state_), RouteGroup::application);
    ServerOptions options;
    options.port = 0;
    options.body_limit = 1 << 16;
    auto server = HttpServer::bind(options, state_, std::move(router), nullptr);
    ASSERT_TRUE(server) << server.error().to_string();
    server_ = std::move(*server);
    if (before_start) before_start(*server_, state_);
    server_->start();
  }
  void TearDown() override {
    server_.reset();
    data_root_.reset();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(sync::testing::kPatience);
    return c;
  }

  ScratchDir scratch_;
  std::optional<DataRootOverride> data_root_;
  std::shared_ptr<runtime::MemorySecretStore> secrets_ = std::make_shared<runtime::MemorySecretStore>();
  std::shared_ptr<RpcState> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace velumi::rpc::testing
