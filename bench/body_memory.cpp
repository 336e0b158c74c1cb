// The server's resident memory under request bodies, and after them: the
// server object on a loopback port with an open project (the process keeps
// freed memory as the velumi executable does), then rounds of clients that
// each send one body at once, chunked or with its length declared. Prints
// the resident size at rest, its peak while the bodies come (sampled every
// 5 ms), and 10 s after every connection of the round has closed.
//
//   body_memory <path> <body bytes> <clients> <rounds> <chunked|declared>
//   body_memory /api/v1/history/apply 4194305 80 4 chunked
//   body_memory /api/v1/projects/import 33554433 24 1 chunked
//
// With "stall" in place of the last, each client declares 1 GiB − 1,
// sends the body bytes at once and then one byte every 3 s: the line tells
// when the server cut the bodies off and what they claimed meanwhile.
//
// The bodies are blanks: each is buffered whole and then refused by its
// route, which is all the memory needs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/log/log.h"
#include "base/memory/freed_memory.h"
#include "rpc/api/api_router.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/http_server.h"

namespace {

using namespace velumi;
using namespace std::chrono_literals;

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class Framing { chunked, declared, stall };

// Sends one body and reads the reply to the end; the reply's status.
int send_body(std::uint16_t port, const std::string& path, std::size_t bytes, Framing framing) {
  const bool chunked = framing == Framing::chunked;
  static const std::string blanks(1 << 20, ' ');
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::size_t declared = framing == Framing::stall ? (std::size_t{1} << 30) - 1 : bytes;
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
  bool sent = send_all(fd, head);
  for (std::size_t left = bytes; sent && left > 0;) {
    const std::size_t n = std::min(left, blanks.size());
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    if (chunked) sent = send_all(fd, size_line);
    sent = sent && send_all(fd, std::string_view(blanks).substr(0, n));
    if (chunked) sent = sent && send_all(fd, "\r\n");
    left -= n;
  }
  if (sent && chunked) send_all(fd, "0\r\n\r\n");
  while (sent && framing == Framing::stall) {
    std::this_thread::sleep_for(3s);
    sent = send_all(fd, " ");
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: body_memory <path> <body bytes> <clients> <rounds> <chunked|declared|stall>\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
  const int clients = std::atoi(argv[3]);
  const int rounds = std::atoi(argv[4]);
  const std::string_view framing_name = argv[5];
  const Framing framing = framing_name == "chunked"    ? Framing::chunked
                          : framing_name == "declared" ? Framing::declared
                                                       : Framing::stall;
  keep_freed_memory_for_reuse();
  log::set_stderr_enabled(false);

  std::string root_pattern = (std::filesystem::temp_directory_path() / "velumi-body-memory-XXXXXX").string();
  if (!::mkdtemp(root_pattern.data())) return 1;
  const std::filesystem::path root = root_pattern;
  ::setenv("VELUMI_DATA_ROOT", root.c_str(), 1);
  auto state = rpc::RpcState::create(nullptr);
  rpc::ServerOptions options;
  options.port = 0;
  auto server = rpc::HttpServer::bind(options, state, rpc::api_router(state), nullptr);
  if (!server) return 1;
  (*server)->start();
  auto app = app::App::create(app::config::AppConfig::defaults(), nullptr, false, state->clone_bootstrap_handles(),
                              "load");
  if (!app || state->publish_app(*app)) return 1;
  if (!(*app)->open_project(root / "load.vlmproj", "Load")) return 1;
  const std::uint16_t port = (*server)->port();

  std::printf("at rest: %.0f MiB\n", resident_mib());
  for (int round = 1; round <= rounds; ++round) {
    std::atomic<bool> sending{true};
    double peak = 0;
    std::size_t most_claimed = 0;
    const auto began = std::chrono::steady_clock::now();
    std::thread sampler([&] {
      while (sending) {
        peak = std::max(peak, resident_mib());
        most_claimed = std::max(most_claimed, (*server)->large_bodies_claimed() + (*server)->small_bodies_claimed());
        std::this_thread::sleep_for(5ms);
      }
    });
    std::map<int, int> statuses;
    std::vector<int> status(static_cast<std::size_t>(clients));
    std::vector<std::thread> senders;
    for (int c = 0; c < clients; ++c)
      senders.emplace_back([&, c] { status[static_cast<std::size_t>(c)] = send_body(port, path, bytes, framing); });
    for (auto& sender : senders) sender.join();
    const double replied = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    while ((*server)->open_connections() > 0) std::this_thread::sleep_for(10ms);
    sending = false;
    sampler.join();
    for (int s : status) ++statuses[s];
    const double closed = resident_mib();
    std::this_thread::sleep_for(10s);
    std::printf(
        "round %d: peak %.0f MiB, at close %.0f MiB, 10 s later %.0f MiB; most claimed %zu, claimed now %zu; "
        "all replied after %.1f s; replies:",
        round, peak, closed, resident_mib(), most_claimed,
        (*server)->large_bodies_claimed() + (*server)->small_bodies_claimed(), replied);
    for (auto [s, n] : statuses) std::printf(" %d x %d", n, s);
    std::printf("\n");
  }
  (void)(*app)->close_project();
  (*server)->stop();
  std::filesystem::remove_all(root);
  return 0;
}
