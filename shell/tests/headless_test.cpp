// `velumi --headless` as a user runs it: it binds, prints the address,
// serves, and ends cleanly on Ctrl-C; a taken `--port` is an error.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

TEST(Headless, ServesUntilCtrlCThenExitsCleanly) {
  std::uint16_t port = 0;
  ::close(listen_on_free_port(port));  // free again, and probably unused for a moment
  auto data_root = fresh_data_root("serve");
  Child child = spawn_velumi({"--headless", "--port", std::to_string(port)}, data_root);

  const std::string line = "headless: open http://127.0.0.1:" + std::to_string(port) + "/";
  std::string output = read_until(child, line);
  ASSERT_NE(output.find(line), std::string::npos) << output;

  httplib::Client client("127.0.0.1", port);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The packed interface's page, or the placeholder of a build without npm.
  EXPECT_TRUE(page->get_header_value("Content-Type").starts_with("text/html")) << page->get_header_value("Content-Type");
  EXPECT_NE(page->body.find("<title>Velumi</title>"), std::string::npos) << page->body;
  // Bootstrap runs right after the address is printed; then the application routes answer.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  httplib::Result meta = client.Get("/api/v1/meta");
  while (meta && meta->status == 503 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    meta = client.Get("/api/v1/meta");
  }
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, 200);
  EXPECT_EQ(meta->body, R"({"version":"0.61.2","mlDevice":"auto"})");
  // The MCP endpoint names the same version.
  httplib::Headers accept{{"Accept", "application/json, text/event-stream"}};
  auto initialized = client.Post(
      "/mcp", accept,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})",
      "application/json");
  ASSERT_TRUE(initialized);
  EXPECT_NE(initialized->body.find(R"("serverInfo":{"name":"velumi","version":"0.61.2"})"), std::string::npos)
      << initialized->body;
  auto missing = client.Get("/api/v1/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  ASSERT_EQ(::kill(child.pid, SIGINT), 0);
  int status = wait_exit(child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(child.out);
  std::filesystem::remove_all(data_root);
}

// A runtime that cannot be prepared ends a headless start with the error on
// the console and exit code 1.
TEST(Headless, AFailedBootstrapEndsWithItsError) {
  auto data_root = fresh_data_root("failed-bootstrap");
  // The runtime folder cannot be made: a file holds its name.
  std::ofstream(data_root / "runtime") << "not a folder";
  Child child = spawn_velumi({"--headless", "--port", "0"}, data_root);
  int status = wait_exit(child);
  std::string output = read_until(child, "never printed");
  ASSERT_TRUE(WIFEXITED(status)) << status << output;
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_NE(output.find("Error: failed to prepare runtime: "), std::string::npos) << output;
  ::close(child.out);
  std::filesystem::remove_all(data_root);
}

// The listening socket of process `pid` on `port`, taken over as a
// descriptor of this process (the same socket), or -1.
int listener_of(pid_t pid, std::uint16_t port) {
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return -1;
  int found = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int theirs = std::stoi(entry.path().filename().string());
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, process, theirs, 0));
    if (fd < 0) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && ntohs(address.sin_port) == port) {
      found = fd;
      break;
    }
    ::close(fd);
  }
  ::close(process);
  return found;
}

// A server that fails while serving (its listening socket errs) ends the
// process through the fatal-error handler, with exit code 1.
TEST(Headless, AServerThatFailsWhileServingEndsTheProcess) {
  auto data_root = fresh_data_root("serving-fails");
  Child child = spawn_velumi({"--headless", "--port", "0"}, data_root);
  std::string output = read_until(child, "in a browser");
  const auto port = headless_port(output);
  ASSERT_TRUE(port) << output;
  const int listener = listener_of(child.pid, *port);
  ASSERT_GE(listener, 0) << output;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  int status = wait_exit(child);
  output += read_until(child, "never printed");
  ASSERT_TRUE(WIFEXITED(status)) << status << output;
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_NE(output.find("failed to start server: failed to accept connections: "), std::string::npos) << output;
  ::close(child.out);
  std::filesystem::remove_all(data_root);
}

TEST(Headless, ATakenPortIsAnErrorWhenGivenExplicitly) {
  std::uint16_t port = 0;
  int taken = listen_on_free_port(port);
  auto data_root = fresh_data_root("taken");
  Child child = spawn_velumi({"--headless", "--port", std::to_string(port)}, data_root);
  int status = wait_exit(child);
  std::string output = read_until(child, "\n");
  ::close(taken);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(output.starts_with("Error: failed to bind `127.0.0.1:" + std::to_string(port) + "`")) << output;
  EXPECT_NE(output.find("Address already in use"), std::string::npos) << output;
  ::close(child.out);
  std::filesystem::remove_all(data_root);
}

// A port held by another Velumi is in use for the next one: the search
// moves on, and an explicit `--port` is refused. (Had both bound it, the
// kernel would split the connections, and edits, between the two.)
TEST(Headless, ASecondVelumiNeverSharesThePortOfAFirst) {
  auto first_root = fresh_data_root("first");
  Child first = spawn_velumi({"--headless"}, first_root);
  auto first_port = headless_port(read_until(first, "/ in a browser"));
  ASSERT_TRUE(first_port);

  auto second_root = fresh_data_root("second");
  Child searching = spawn_velumi({"--headless"}, second_root);
  auto second_port = headless_port(read_until(searching, "/ in a browser"));
  ASSERT_TRUE(second_port);
  EXPECT_NE(*second_port, *first_port);

  Child exact = spawn_velumi({"--headless", "--port", std::to_string(*first_port)}, second_root);
  int status = wait_exit(exact);
  std::string output = read_until(exact, "\n");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(output.find("Address already in use"), std::string::npos) << output;

  for (const Child& child : {first, searching}) {
    ::kill(child.pid, SIGINT);
    EXPECT_NE(wait_exit(child), -1);
  }
  for (const Child& child : {first, searching, exact}) ::close(child.out);
  std::filesystem::remove_all(first_root);
  std::filesystem::remove_all(second_root);
}

}  // namespace
}  // namespace velumi::shell::testing
