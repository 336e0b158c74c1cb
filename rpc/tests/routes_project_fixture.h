#pragma once
// A real loopback server with a published application object whose data
// directory is the test's own, and short helpers for the project, export
// and reorder routes.

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <utility>

#include "app/app.h"
#include "app/project/project_folders.h"
#include "base/tests/scratch_dir.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc::testing {

struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string disposition;

  std::pair<int, std::string> pair() const { return {status, body}; }
};

class ProjectRoutesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    running_ = start_server({}, std::size_t{64} << 20);
    app::config::AppConfig config;
    config.data.path = scratch_.path();
    auto app = app::App::create(std::move(config), nullptr, false, running_.state->clone_bootstrap_handles(),
                                "0.0.0-test");
    ASSERT_TRUE(app) << app.error().to_string();
    ASSERT_EQ(running_.state->publish_app(*app), nullptr);
  }
  void TearDown() override { (void)app().close_project(); }

  app::App& app() { return running_.state->app(); }
  std::filesystem::path projects_root() const { return scratch_.path() / "projects"; }

  static Reply reply_of(const httplib::Result& res) {
    if (!res) return Reply{0, "no reply", {}, {}};
    return Reply{res->status, res->body, res->get_header_value("Content-Type"),
                 res->get_header_value("Content-Disposition")};
  }
  Reply get(const std::string& path) { return reply_of(running_.client().Get("/api/v1" + path)); }
  Reply post(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    return reply_of(running_.client().Post("/api/v1" + path, body, type));
  }
  Reply put(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    return reply_of(running_.client().Put("/api/v1" + path, body, type));
  }
  Reply del(const std::string& path) { return reply_of(running_.client().Delete("/api/v1" + path)); }

  // Creates and opens a project through the application object.
  std::shared_ptr<app::Project> open_new(const std::string& name) {
    auto dir = app::projects::allocate_project_dir(scratch_.path(), name);
    EXPECT_TRUE(dir) << dir.error().to_string();
    auto project = app().open_project(*dir, name);
    EXPECT_TRUE(project) << project.error().to_string();
    return *project;
  }

  static std::string api_error(int status, const std::string& message) {
    return "{\"status\":" + std::to_string(status) + ",\"message\":\"" + message + "\"}";
  }

  ScratchDir scratch_;
  RunningServer running_;
};

}  // namespace velumi::rpc::testing
