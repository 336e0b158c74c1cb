// An acknowledged edit survives the server being killed outright: the
// history entry is written and synced before the apply answers, and the
// project's lock of the killed process does not keep the next one out.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/zip/zip_writer.h"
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
  auto deadline = std::chrono::steady_clock::now() + 120s;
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
  client.set_read_timeout(60, 0);  // answers come late on a loaded machine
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

// A project archive of `blobs` stored blobs of 512 KiB each.
std::string large_archive(int blobs) {
  zip::ZipWriter zip;
  const std::string manifest =
      "name = \"Big\"\ncreated_at = \"2026-01-02T03:04:05Z\"\nupdated_at = \"2026-01-02T03:04:05Z\"\n";
  EXPECT_TRUE(zip.add_file("project.toml", std::string_view(manifest), zip::ZipMethod::deflated));
  std::string blob(512 * 1024, 'b');
  for (int i = 0; i < blobs; ++i) {
    blob[0] = static_cast<char>(i);
    blob[1] = static_cast<char>(i >> 8);
    EXPECT_TRUE(zip.add_file("blobs/" + std::to_string(i), std::string_view(blob), zip::ZipMethod::stored));
  }
  auto bytes = *std::move(zip).finish();
  return std::string(bytes.begin(), bytes.end());
}

// Starts a server, sends it `archive` to import and kills it as soon as the
// unpacking has begun. Returns false when the import ended before the kill
// could land (a loaded machine may not run the watcher in that window).
bool kill_while_unpacking(const std::filesystem::path& data_root, const std::string& archive) {
  namespace fs = std::filesystem;
  const fs::path projects = data_root / "projects";
  Server server = start_headless(data_root);
  EXPECT_NE(server.port, 0);
  std::atomic<bool> answered{false};
  std::thread upload([&] {
    httplib::Client client("127.0.0.1", server.port);
    client.set_read_timeout(30, 0);
    auto reply = client.Post("/api/v1/projects/import", archive, "application/zip");
    answered = reply && reply->status == 200;
  });
  auto unpacking = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec))
      if (fs::exists(it->path() / "project")) return true;
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  bool seen = false;
  while (!(seen = unpacking()) && !answered && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(::kill(server.child.pid, SIGKILL), 0);
  int status = wait_exit(server.child);
  upload.join();
  ::close(server.child.out);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  return seen && !answered;
}

// Killed while it unpacks an archive, the server leaves no project behind:
// the half-unpacked one is never listed, and the next start removes it.
TEST(HistoryOverHttp, AnImportKilledMidwayLeavesNoProject) {
  namespace fs = std::filesystem;
  auto data_root = fresh_data_root("import-kill");
  const fs::path projects = data_root / "projects";
  const std::string archive = large_archive(200);
  bool killed_midway = false;
  for (int attempt = 0; attempt < 5 && !killed_midway; ++attempt) {
    if (attempt > 0) fs::remove_all(projects);
    killed_midway = kill_while_unpacking(data_root, archive);
  }
  ASSERT_TRUE(killed_midway) << "every import ended before the server could be killed in it";
  for (const auto& entry : fs::directory_iterator(projects))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".vlmproj")) << entry.path();

  Server second = start_headless(data_root);
  ASSERT_NE(second.port, 0);
  httplib::Client client("127.0.0.1", second.port);
  auto list = client.Get("/api/v1/projects");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, R"({"projects":[]})");
  EXPECT_TRUE(fs::is_empty(projects));

  ASSERT_EQ(::kill(second.child.pid, SIGINT), 0);
  EXPECT_NE(wait_exit(second.child), -1);
  ::close(second.child.out);
  fs::remove_all(data_root);
}

}  // namespace
}  // namespace velumi::shell::testing
