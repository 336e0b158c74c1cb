#pragma once
// A real loopback server with a published application object whose data
// directory is the test's own, and short helpers for the project, export
// and reorder routes.

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/project/project_folders.h"
#include "base/image/encode.h"
#include "core/op/op.h"
#include "base/tests/scratch_dir.h"
#include "core/tests/scene_fixtures.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc::testing {

struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string disposition;
  std::string pages_left_out;  // the export's "Velumi-Pages-Left-Out" header

  std::pair<int, std::string> pair() const { return {status, body}; }
};

// A text node over `box` holding `translation`.
inline core::Node text_node(core::Transform box, std::string translation,
                            std::optional<core::TextStyle> style = std::nullopt) {
  core::TextData text;
  text.translation = std::move(translation);
  text.style = std::move(style);
  return core::Node{core::NodeId::generate(), box, true, std::move(text)};
}

// Node `n` (its fixed test id) holding the source `text`, boxes 10 apart.
inline core::Node text_node(std::uint8_t n, std::string text) {
  core::TextData data;
  data.text = std::move(text);
  return core::Node{core::testing::nid(n), core::Transform{float(n) * 10, 5, 8, 8, 0}, true, data};
}

class ProjectRoutesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    running_ = start_server({}, std::size_t{64} << 20, connection_limits());
    app::config::AppConfig config;
    config.data.path = scratch_.path();
    auto app = app::App::create(std::move(config), nullptr, false, running_.state->clone_bootstrap_handles(),
                                "0.0.0-test", subsystems(), runtime_options());
    ASSERT_TRUE(app) << app.error().to_string();
    ASSERT_EQ(running_.state->publish_app(*app), nullptr);
  }
  void TearDown() override { (void)app().close_project(); }

  // What one client may hold of the server; a suite that fills its places makes them few.
  virtual ConnectionLimits connection_limits() { return {}; }
  // How the application makes its subsystems; a suite that needs fonts plugs in a font book.
  virtual app::AppSubsystems subsystems() { return {}; }
  // Its pool and clock; a suite that drives time by hand plugs in a manual clock.
  virtual app::AppRuntimeOptions runtime_options() { return {}; }

  app::App& app() { return running_.state->app(); }
  std::filesystem::path projects_root() const { return scratch_.path() / "projects"; }

  static Reply reply_of(const httplib::Result& res) {
    if (!res) return Reply{0, "no reply", {}, {}, {}};
    return Reply{res->status, res->body, res->get_header_value("Content-Type"),
                 res->get_header_value("Content-Disposition"), res->get_header_value("Velumi-Pages-Left-Out")};
  }
  Reply get(const std::string& path) { return reply_of(running_.client().Get("/api/v1" + path)); }
  Reply post(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    return reply_of(running_.client().Post("/api/v1" + path, body, type));
  }
  Reply put(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    return reply_of(running_.client().Put("/api/v1" + path, body, type));
  }
  Reply del(const std::string& path) { return reply_of(running_.client().Delete("/api/v1" + path)); }

  // The status of GET "/api/v1/meta" on a fresh connection that waits at
  // most a second: what every request that may hurt the server checks after.
  int meta_status() { return testing::meta_status(running_.server->port()); }

  // Creates and opens a project through the application object.
  std::shared_ptr<app::Project> open_new(const std::string& name) {
    auto dir = app::projects::allocate_project_dir(scratch_.path(), name);
    EXPECT_TRUE(dir) << dir.error().to_string();
    auto project = app().open_project(*dir, name);
    EXPECT_TRUE(project) << project.error().to_string();
    return *project;
  }

  // Adds a `w` × `h` page with a grey source image and then `nodes`, in
  // order, through the application object.
  core::PageId add_source_page(std::uint32_t w, std::uint32_t h, std::vector<core::Node> nodes = {}) {
    auto project = app().current_project();
    image::DecodedImage source{w, h, image::kRgba8, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 200)};
    auto blob = project->blobs().put(*image::encode_png(source));
    EXPECT_TRUE(blob) << blob.error().to_string();
    core::Page page{core::PageId::generate(), "page", w, h, {}};
    core::Node src{core::NodeId::generate(), core::Transform{}, true,
                   core::ImageData{core::ImageRole::source, *blob, 1.0f, w, h, std::nullopt}};
    page.nodes.push_back(src.id, src);
    for (core::Node& node : nodes) page.nodes.push_back(node.id, std::move(node));
    const core::PageId id = page.id;
    auto applied = app().apply(core::Op::AddPage{std::move(page), project->scene().pages.size()});
    EXPECT_TRUE(applied) << applied.error().to_string();
    return id;
  }

  static std::string api_error(int status, const std::string& message) {
    return "{\"status\":" + std::to_string(status) + ",\"message\":\"" + message + "\"}";
  }

  ScratchDir scratch_;
  RunningServer running_;
};

}  // namespace velumi::rpc::testing
