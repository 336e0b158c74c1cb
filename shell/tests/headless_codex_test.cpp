// `velumi --headless` aimed at a loopback stand-in for the image-generation
// service through the VELUMI_CODEX_* variables: a sign-in starts against
// it, a pending poll does not hold up Ctrl-C, and without the variables the
// account routes name the missing one.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/testing/fake_http_server.h"
#include "shell/tests/velumi_process.h"

namespace velumi::shell::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCodexVariables[] = {"VELUMI_CODEX_AUTH_ENDPOINT", "VELUMI_CODEX_RESPONSES_ENDPOINT",
                                           "VELUMI_CODEX_CLIENT_ID", "VELUMI_CODEX_NAMESPACE_CLAIM"};

// Starts `velumi --headless` with exactly `variables` of the service's
// settings in its environment, and waits until the application routes answer.
struct HeadlessVelumi {
  std::filesystem::path data_root;
  Child child;
  std::uint16_t port = 0;

  HeadlessVelumi(const std::string& name, const std::vector<std::pair<std::string, std::string>>& variables)
      : data_root(fresh_data_root(name)) {
    for (const char* variable : kCodexVariables) ::unsetenv(variable);
    for (const auto& [variable, value] : variables) ::setenv(variable.c_str(), value.c_str(), 1);
    child = spawn_velumi({"--headless"}, data_root);
    for (const auto& [variable, value] : variables) ::unsetenv(variable.c_str());
    std::string output = read_until(child, "/ in a browser");
    auto found = headless_port(output);
    EXPECT_TRUE(found) << output;
    port = found.value_or(0);
    httplib::Client client = this->client();
    auto deadline = std::chrono::steady_clock::now() + 120s;
    httplib::Result meta = client.Get("/api/v1/meta");
    while ((!meta || meta->status == 503) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      meta = client.Get("/api/v1/meta");
    }
    EXPECT_TRUE(meta && meta->status == 200);
  }
  ~HeadlessVelumi() {
    if (child.pid > 0 && ::waitpid(child.pid, nullptr, WNOHANG) == 0) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, nullptr, 0);
    }
    ::close(child.out);
    std::filesystem::remove_all(data_root);
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c;
  }
  // Ctrl-C; the exit status.
  int interrupt() {
    EXPECT_EQ(::kill(child.pid, SIGINT), 0);
    int status = wait_exit(child);
    child.pid = -1;
    return status;
  }
};

TEST(HeadlessCodex, SignsInAgainstTheServiceTheVariablesName) {
  velumi::testing::FakeHttpServer service;
  service.on("POST", "/api/accounts/deviceauth/usercode",
             [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
               r.send(200, {{"Content-Type", "application/json"}},
                      R"({"device_auth_id":"D","user_code":"ABCD-1234","interval":"5"})");
             });
  HeadlessVelumi velumi("codex-env", {{"VELUMI_CODEX_AUTH_ENDPOINT", service.url()},
                                      {"VELUMI_CODEX_RESPONSES_ENDPOINT", service.url() + "/backend-api/codex/responses"},
                                      {"VELUMI_CODEX_CLIENT_ID", "app_from_env"},
                                      {"VELUMI_CODEX_NAMESPACE_CLAIM", "claim"}});
  auto started = velumi.client().Post("/api/v1/ai/codex/auth/device-code", "", "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200) << started->body;
  EXPECT_NE(started->body.find(R"("verificationUrl":")" + service.url() + R"(/codex/device","userCode":"ABCD-1234",)"
                               R"("intervalSeconds":5,"timeoutSeconds":900})"),
            std::string::npos)
      << started->body;
  auto sent = service.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].body, R"({"client_id":"app_from_env"})");

  // The attempt polls (the fake answers 404: still pending) until the run
  // ends; Ctrl-C does not wait out its 900 s.
  int status = velumi.interrupt();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Without the variables nobody can be signed in: the status says so and
// sign-out has nothing to do; signing in names the missing variable.
TEST(HeadlessCodex, WithoutTheVariablesSignInNamesTheMissingSetting) {
  HeadlessVelumi velumi("codex-none", {});
  struct Row {
    const char* method;
    const char* path;
    int status;
    const char* body;  // a part of it
  };
  for (const Row& row : {Row{"GET", "/api/v1/ai/codex/auth/status", 200, R"({"signedIn":false})"},
                         Row{"POST", "/api/v1/ai/codex/auth/device-code", 500,
                             "no sign-in service for image generation configured: the environment variable "
                             "`VELUMI_CODEX_AUTH_ENDPOINT` is not set"},
                         Row{"DELETE", "/api/v1/ai/codex/auth/session", 204, ""}}) {
    httplib::Client client = velumi.client();
    httplib::Result reply = std::string_view(row.method) == "GET"    ? client.Get(row.path)
                            : std::string_view(row.method) == "POST" ? client.Post(row.path, "", "application/json")
                                                                     : client.Delete(row.path);
    ASSERT_TRUE(reply) << row.path;
    EXPECT_EQ(reply->status, row.status) << row.path;
    EXPECT_NE(reply->body.find(row.body), std::string::npos) << reply->body;
  }
  int status = velumi.interrupt();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velumi::shell::testing
