// `velumi --headless` as a user runs it: it binds, prints the address,
// serves, and ends cleanly on Ctrl-C; a taken `--port` is an error.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;  // stdout and stderr, merged
};

Child spawn_velumi(const std::vector<std::string>& args, const std::filesystem::path& data_root) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    ::setenv("VELUMI_DATA_ROOT", data_root.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(VELUMI_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VELUMI_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  return Child{pid, pipe_fds[0]};
}

// Reads the child's output until `want` appears or 10 s pass.
std::string read_until(const Child& child, std::string_view want) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[512];
  while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    else if (n == 0) break;
    else std::this_thread::sleep_for(10ms);
  }
  return seen;
}

// The exit status, or -1 after 10 s.
int wait_exit(const Child& child) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, &status, 0);
  return -1;
}

int listen_on_free_port(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 1);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

std::filesystem::path fresh_data_root(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("velumi-headless-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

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
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Bootstrap runs right after the address is printed; then the application routes answer.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  httplib::Result meta = client.Get("/api/v1/meta");
  while (meta && meta->status == 503 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    meta = client.Get("/api/v1/meta");
  }
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, 200);
  EXPECT_NE(meta->body.find(R"("mlDevice":"auto")"), std::string::npos) << meta->body;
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

}  // namespace
