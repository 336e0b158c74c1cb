// Start-up with the network unreachable: the server starts and answers, the
// runtime package that could not be installed shows as failed, and a later
// POST "/downloads" installs it once the service is reachable.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include "base/tests/loopback_port.h"
#include "base/tests/scratch_dir.h"
#include "runtime/http/service_endpoints.h"
#include "runtime/runtime_manager.h"
#include "runtime/testing/fake_http_server.h"
#include "shell/headless.h"
#include "shell/runtime_startup.h"

namespace velumi::shell {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> package_enabled{false};

// A runtime package of this test alone: its archive comes from the release host.
const runtime::PackageRegistration kTestPackage{runtime::PackageDescriptor{
    .id = "runtime:test-offline",
    .enabled = [](const runtime::RuntimeManager&) { return package_enabled.load(); },
    .is_installed = [](const runtime::RuntimeManager&) -> Result<bool> { return false; },
    .install = [](const runtime::RuntimeManager& runtime) -> Result<void> {
      auto url = runtime::service_endpoints().releases + "/test/pkg.bin";
      VELUMI_TRY_CONTEXT(runtime.downloads().download(url, "pkg.bin"), "failed to download `{}`", url);
      return {};
    },
    .order = 5,
    .is_model = false,
    .prepare_at_start = true,
}};

std::string wait_for(httplib::Client& client, const std::string& path, std::string_view text) {
  auto deadline = std::chrono::steady_clock::now() + 120s;
  std::string body;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto reply = client.Get(path); reply && reply->status == 200) {
      body = reply->body;
      if (body.find(text) != std::string::npos) return body;
    }
    std::this_thread::sleep_for(20ms);
  }
  return body;
}

TEST(RuntimeStartup, AnUnreachableServiceDoesNotStopTheStartAndTheDownloadRouteRetries) {
  ScratchDir dir;
  std::uint16_t release_port = 0;
  ::close(listen_on_free_port(release_port));
  ::setenv("VELUMI_RELEASES_ENDPOINT", fmt::format("http://127.0.0.1:{}", release_port).c_str(), 1);
  package_enabled = true;

  auto config = app::config::AppConfig::defaults();
  config.data.path = dir.path();
  config.http.max_retries = 0;
  auto runtime = build_runtime(config, true);
  ASSERT_TRUE(runtime) << runtime.error().to_string();
  auto state = rpc::RpcState::create(*runtime);
  spawn_runtime_progress_forwarder(*state);
  std::uint16_t port = 0;
  ::close(listen_on_free_port(port));
  CommandLine cli;
  cli.port = port;
  auto server = start_server(cli, state);
  ASSERT_TRUE(server) << server.error().to_string();

  auto booted = bootstrap_app(config, *state, true);
  ASSERT_TRUE(booted) << booted.error().to_string();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);  // answers come late on a loaded machine
  auto meta = client.Get("/api/v1/meta");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, 200);
  std::string failed = wait_for(client, "/api/v1/downloads", R"("id":"runtime:test-offline")");
  EXPECT_NE(failed.find(R"("status":"failed")"), std::string::npos) << failed;
  EXPECT_NE(failed.find("failed to download `http://127.0.0.1:"), std::string::npos) << failed;

  velumi::testing::FakeHttpServer releases(release_port);
  releases.serve_file("/test/pkg.bin", velumi::testing::FakeFile::of("package bytes"));
  auto started = client.Post("/api/v1/downloads", R"({"modelId":"runtime:test-offline"})", "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 202);
  EXPECT_EQ(started->body, R"({"operationId":"runtime:test-offline"})");
  std::string done = wait_for(client, "/api/v1/downloads",
                              R"({"id":"runtime:test-offline","filename":"runtime:test-offline","downloaded":0,"status":{"status":"completed"}})");
  EXPECT_NE(done.find(R"({"id":"pkg.bin","filename":"pkg.bin","downloaded":13,"total":13,"status":{"status":"completed"}})"),
            std::string::npos)
      << done;
  std::ifstream file(dir.path() / "runtime" / ".downloads" / "pkg.bin");
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "package bytes");

  auto unknown = client.Post("/api/v1/downloads", R"({"modelId":"RUNTIME:test-offline"})", "application/json");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"({"status":404,"message":"unknown package RUNTIME:test-offline"})");

  package_enabled = false;
  ::unsetenv("VELUMI_RELEASES_ENDPOINT");
  (*server)->stop();
}

}  // namespace
}  // namespace velumi::shell
