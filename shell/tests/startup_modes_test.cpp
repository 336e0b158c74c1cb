// Run modes as a user meets them: `-d` prepares and ends, and a project
// archive handed over on the command line is open once the application is up.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "shell/tests/velumi_process.h"

namespace velumi::shell::testing {
namespace {

using namespace std::chrono_literals;

// Polls `path` until it answers something other than 503 (still bootstrapping).
httplib::Result get_when_up(httplib::Client& client, const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + 120s;
  httplib::Result reply = client.Get(path);
  while ((!reply || reply->status == 503) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    reply = client.Get(path);
  }
  return reply;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void stop(const Child& child) {
  ::kill(child.pid, SIGINT);
  int status = wait_exit(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(child.out);
}

TEST(StartupModes, DownloadModePreparesTheRuntimeFoldersAndEndsWithoutServing) {
  auto data_root = fresh_data_root("download");
  std::uint16_t port = 0;
  ::close(listen_on_free_port(port));
  // `-d` wins over the serving switches.
  Child child = spawn_velumi({"-d", "--headless", "--port", std::to_string(port)}, data_root);
  int status = wait_exit(child);
  std::string output = read_until(child, "never printed");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 0 once every runtime package installed; a machine without the llama.cpp
  // libraries that setup provides gets 1 with the download error.
  if (WEXITSTATUS(status) != 0) {
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_NE(output.find("Error: failed to download runtime packages: "), std::string::npos) << output;
  }
  EXPECT_EQ(output.find("headless: open"), std::string::npos) << output;
  EXPECT_TRUE(std::filesystem::is_directory(data_root / "runtime" / ".downloads"));
  EXPECT_TRUE(std::filesystem::is_directory(data_root / "models" / "huggingface"));
  EXPECT_FALSE(std::filesystem::exists(data_root / "xdg")) << "download mode registers no file type";
  ::close(child.out);
  std::filesystem::remove_all(data_root);
}

TEST(StartupModes, AProjectArchiveOnTheCommandLineIsOpenOnceTheApplicationIsUp) {
  // A first run makes a project and exports it as the file manager would find it.
  auto maker_root = fresh_data_root("maker");
  Child maker = spawn_velumi({"--headless"}, maker_root);
  auto maker_port = headless_port(read_until(maker, "/ in a browser"));
  ASSERT_TRUE(maker_port);
  httplib::Client make(fmt::format("http://127.0.0.1:{}", *maker_port));
  make.set_read_timeout(20, 0);
  ASSERT_EQ(get_when_up(make, "/api/v1/meta")->status, 200);
  auto created = make.Post("/api/v1/projects", R"({"name":"Opened From Disk"})", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  auto archive = make.Post("/api/v1/projects/current/export", R"({"format":"vlm"})", "application/json");
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->status, 200) << archive->body;
  stop(maker);
  // Serving modes register the file type for the running executable.
  EXPECT_NE(slurp(maker_root / "xdg" / "applications" / "velumi.desktop").find(fmt::format("Exec=\"{}\" %f", VELUMI_BINARY)),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(maker_root / "xdg" / "mime" / "packages" / "velumi.xml"));
  auto file = maker_root / "Opened From Disk.vlm";
  std::ofstream(file, std::ios::binary) << archive->body;
  auto junk = maker_root / "not-a-project.vlm";
  std::ofstream(junk, std::ios::binary) << "plain text, no zip";

  struct Case {
    std::filesystem::path path;
    bool opens;
  };
  for (const Case& c : {Case{file, true}, Case{junk, false}, Case{maker_root / "missing.vlm", false}}) {
    SCOPED_TRACE(c.path.string());
    auto root = fresh_data_root("open");
    Child child = spawn_velumi({"--headless", c.path.string()}, root);
    std::string output = read_until(child, "/ in a browser");
    auto port = headless_port(output);
    ASSERT_TRUE(port) << output;
    httplib::Client client(fmt::format("http://127.0.0.1:{}", *port));
    client.set_read_timeout(20, 0);
    ASSERT_EQ(get_when_up(client, "/api/v1/meta")->status, 200);
    output += read_until(child, "the file given on the command line");
    auto projects = client.Get("/api/v1/projects");
    ASSERT_TRUE(projects);
    auto scene = client.Get("/api/v1/scene.json");
    ASSERT_TRUE(scene);
    if (c.opens) {
      EXPECT_NE(output.find("opened the file given on the command line"), std::string::npos) << output;
      EXPECT_NE(projects->body.find(R"("name":"Opened From Disk")"), std::string::npos) << projects->body;
      EXPECT_EQ(scene->status, 200) << scene->body;
    } else {
      // The application serves on, with no project open.
      EXPECT_NE(output.find("failed to open the file given on the command line"), std::string::npos) << output;
      EXPECT_NE(scene->status, 200) << scene->body;
    }
    stop(child);
    std::filesystem::remove_all(root);
  }
  std::filesystem::remove_all(maker_root);
}

}  // namespace
}  // namespace velumi::shell::testing
