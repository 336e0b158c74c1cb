// An acknowledged edit survives the server being killed outright: the
// history entry is written and synced before the apply answers, and the
// project's lock of the killed process does not keep the next one out.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "shell/tests/velumi_process.h"

namespace velumi::shell::testing {
namespace {

struct Server {
  Child child;
  std::uint16_t port = 0;
};

// Starts `velumi --headless --port 0` and waits until the application
// routes answer.
Server start_headless(const std::filesystem::path& data_root) {
  Server server{spawn_velumi({"--headless", "--port", "0"}, data_root)};
  std::string output = read_until(server.child, " in a browser");
  auto port = headless_port(output);
  EXPECT_TRUE(port) << output;
  if (!port) return server;
  server.port = *port;
  httplib::Client client("127.0.0.1", server.port);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (auto meta = client.Get("/api/v1/meta"); std::chrono::steady_clock::now() < deadline;
       meta = client.Get("/api/v1/meta")) {
    if (meta && meta->status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  return server;
}

std::pair<int, std::string> send(std::uint16_t port, const std::string& method, const std::string& path,
                                 const std::string& body = {}) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  auto res = method == "POST" ? client.Post(path, body, "application/json")
                              : client.Put(path, body, "application/json");
  if (!res) return {0, "no reply"};
  return {res->status, res->body};
}

TEST(HistoryOverHttp, AnAcknowledgedEditSurvivesKill9) {
  auto data_root = fresh_data_root("crash");
  Server first = start_headless(data_root);
  ASSERT_NE(first.port, 0);

  auto [created, project] = send(first.port, "POST", "/api/v1/projects", R"({"name":"Before"})");
  ASSERT_EQ(created, 200) << project;
  auto id_at = project.find(R"("id":")");
  ASSERT_NE(id_at, std::string::npos) << project;
  const std::string id = project.substr(id_at + 6, project.find('"', id_at + 6) - id_at - 6);

  const std::string page = "01890000-0000-7000-8000-00000000c0de";
  using Reply = std::pair<int, std::string>;
  EXPECT_EQ(send(first.port, "POST", "/api/v1/history/apply",
                 R"({"addPage":{"page":{"id":")" + page + R"(","name":"p1","width":8,"height":9,"nodes":{}},"at":0}})"),
            Reply(200, R"({"epoch":1})"));
  EXPECT_EQ(send(first.port, "POST", "/api/v1/history/apply", R"({"updateProjectMeta":{"patch":{"name":"After"}}})"),
            Reply(200, R"({"epoch":2})"));

  ASSERT_EQ(::kill(first.child.pid, SIGKILL), 0);
  int status = wait_exit(first.child);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  ::close(first.child.out);

  Server second = start_headless(data_root);
  ASSERT_NE(second.port, 0);
  auto [opened, summary] = send(second.port, "PUT", "/api/v1/projects/current", R"({"id":")" + id + R"("})");
  ASSERT_EQ(opened, 200) << summary;
  EXPECT_NE(summary.find(R"("name":"After")"), std::string::npos) << summary;
  // The page is there: an edit of it applies.
  auto [edited, reply] = send(second.port, "POST", "/api/v1/history/apply",
                              R"({"updatePage":{"id":")" + page + R"(","patch":{"name":"p2"}}})");
  EXPECT_EQ(edited, 200) << reply;

  ASSERT_EQ(::kill(second.child.pid, SIGINT), 0);
  status = wait_exit(second.child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(second.child.out);
  std::filesystem::remove_all(data_root);
}

}  // namespace
}  // namespace velumi::shell::testing
