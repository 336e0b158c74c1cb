#pragma once
// The `velumi` executable as a child process for the shell's tests: started
// with a data root of the test's own, its merged output read back, ended
// by a signal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/tests/loopback_port.h"

namespace velumi::shell::testing {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;  // stdout and stderr, merged
};

// `binary` and `environment` stand for an installed copy and its settings.
inline Child spawn_velumi(const std::vector<std::string>& args, const std::filesystem::path& data_root,
                          const std::vector<std::pair<std::string, std::string>>& environment = {},
                          const std::string& binary = VELUMI_BINARY) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    ::setenv("VELUMI_DATA_ROOT", data_root.c_str(), 1);
    // The file association goes here, not into the user's own folders.
    ::setenv("XDG_DATA_HOME", (data_root / "xdg").c_str(), 1);
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  return Child{pid, pipe_fds[0]};
}

// Reads the child's output until `want` appears or two minutes pass (start-up
// loads some 300 shared libraries, seconds on a busy machine).
inline std::string read_until(const Child& child, std::string_view want) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  char buf[512];
  while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    else if (n == 0) break;
    else std::this_thread::sleep_for(10ms);
  }
  return seen;
}

// The exit status, or -1 after two minutes.
inline int wait_exit(const Child& child) {
  auto deadline = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, &status, 0);
  return -1;
}

inline std::filesystem::path fresh_data_root(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("velumi-headless-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The port of the headless line "headless: open http://127.0.0.1:{port}/"
// in `output`, if it is there.
inline std::optional<std::uint16_t> headless_port(std::string_view output) {
  constexpr std::string_view prefix = "headless: open http://127.0.0.1:";
  auto at = output.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  auto digits = output.substr(at + prefix.size());
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end == digits.data() || *end != '/') return std::nullopt;
  return port;
}

}  // namespace velumi::shell::testing
