// The server's resident memory under request bodies, and after them: the
// server object on a loopback port with an open project (the process keeps
// freed memory as the velumi executable does), then rounds of clients that
// each send one body at once, chunked or with its length declared. Prints
// the resident size at rest, its peak while the bodies come (sampled every
// 5 ms), and 10 s and 20 s after every connection of the round has closed.
//
//   body_memory <path> <body bytes> <clients> <rounds> <chunked|declared|stall> [what] [one-at-a-time]
//   body_memory /api/v1/history/apply 4194305 80 4 chunked
//   body_memory /api/v1/projects/import 33554433 24 1 chunked
//   body_memory /api/v1/pages 30408704 24 2 declared png-form
//   body_memory /api/v1/pages 31457280 24 4 declared blank-form
//   body_memory /api/v1/pages 30408704 8 2 declared png-form one-at-a-time
//   body_memory /mcp 15728640 40 2 declared
//
// With "stall" as the framing, each client declares 1 GiB − 1, sends the
// body bytes at once and then one byte every 3 s: the line tells when the
// server cut the bodies off and what they claimed meanwhile.
//
// What each body holds: "blanks" (the default; buffered whole and then
// refused by its route, which is all the memory needs), "png-form" (a
// page upload form whose one file is a valid PNG of noise, about the body
// bytes long: stored as a page) or "blank-form" (an upload form whose file
// is blanks: refused as no image). With "one-at-a-time" the clients of a
// round send one after another instead of all at once.
//
// The process keeps freed memory as the velumi executable does between
// jobs; with VELUMI_DEFAULT_MALLOC=1 it leaves the C library's settings
// (and so GLIBC_TUNABLES) alone, to measure other settings.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/image/encode.h"
#include "base/log/log.h"
#include "base/memory/freed_memory.h"
#include "bench/support/noise_image.h"
#include "rpc/api/api_router.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/mcp/mcp_transport.h"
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

constexpr std::string_view form_boundary = "velumi-body-memory";

// A page upload form of one file holding `file`.
std::string upload_form(std::string_view file) {
  std::string form = "--" + std::string(form_boundary) +
                     "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"page.png\"\r\n"
                     "Content-Type: image/png\r\n\r\n";
  form += file;
  form += "\r\n--" + std::string(form_boundary) + "--\r\n";
  return form;
}

// A PNG of RGBA noise (which does not compress) about `bytes` long.
std::string noise_png(std::size_t bytes) {
  auto png =
      image::encode_png(bench::noise_image(static_cast<std::uint32_t>(std::sqrt(static_cast<double>(bytes) / 4))));
  if (!png) return {};
  return std::string(png->begin(), png->end());
}

// Sends one body and reads the reply to the end; the reply's status.
int send_body(std::uint16_t port, const std::string& path, std::string_view body, std::string_view type,
              Framing framing) {
  const bool chunked = framing == Framing::chunked;
  constexpr std::size_t slice = 1 << 20;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  // The agent endpoint answers only a client that takes both kinds of reply.
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + std::string(type) +
                     "\r\nAccept: application/json, text/event-stream\r\n";
  const std::size_t declared = framing == Framing::stall ? (std::size_t{1} << 30) - 1 : body.size();
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
  bool sent = send_all(fd, head);
  for (std::string_view left = body; sent && !left.empty();) {
    const std::size_t n = std::min(left.size(), slice);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    if (chunked) sent = send_all(fd, size_line);
    sent = sent && send_all(fd, left.substr(0, n));
    if (chunked) sent = sent && send_all(fd, "\r\n");
    left.remove_prefix(n);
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
  if (argc < 6 || argc > 8) {
    std::fprintf(stderr,
                 "usage: body_memory <path> <body bytes> <clients> <rounds> <chunked|declared|stall> "
                 "[blanks|png-form|blank-form] [one-at-a-time]\n");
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
  const std::string_view what = argc > 6 ? argv[6] : "blanks";
  const bool one_at_a_time = argc > 7 && std::string_view(argv[7]) == "one-at-a-time";
  const char* default_malloc = std::getenv("VELUMI_DEFAULT_MALLOC");
  if (!default_malloc || std::string_view(default_malloc) != "1") set_up_freed_memory();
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
  rpc::mcp::mount_mcp_service(**server, state, "body-memory");
  (*server)->start();
  auto app = app::App::create(app::config::AppConfig::defaults(), nullptr, false, state->clone_bootstrap_handles(),
                              "load");
  if (!app || state->publish_app(*app)) return 1;
  if (!(*app)->open_project(root / "load.vlmproj", "Load")) return 1;
  const std::uint16_t port = (*server)->port();

  std::string body;
  std::string type = "application/json";
  if (what == "blanks") {
    body.assign(bytes, ' ');
  } else {
    const std::string file = what == "png-form" ? noise_png(bytes) : std::string(bytes, ' ');
    if (file.empty()) return 1;
    body = upload_form(file);
    type = "multipart/form-data; boundary=" + std::string(form_boundary);
  }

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
    for (int c = 0; c < clients; ++c) {
      senders.emplace_back(
          [&, c] { status[static_cast<std::size_t>(c)] = send_body(port, path, body, type, framing); });
      if (one_at_a_time) senders.back().join();
    }
    for (auto& sender : senders)
      if (sender.joinable()) sender.join();
    const double replied = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    while ((*server)->open_connections() > 0) std::this_thread::sleep_for(10ms);
    sending = false;
    sampler.join();
    for (int s : status) ++statuses[s];
    const double closed = resident_mib();
    std::this_thread::sleep_for(10s);
    const double later = resident_mib();
    std::this_thread::sleep_for(10s);
    std::printf(
        "round %d: peak %.0f MiB, at close %.0f MiB, 10 s later %.0f MiB, 20 s later %.0f MiB; most claimed %zu, "
        "claimed now %zu; all replied after %.1f s; replies:",
        round, peak, closed, later, resident_mib(), most_claimed,
        (*server)->large_bodies_claimed() + (*server)->small_bodies_claimed(), replied);
    for (auto [s, n] : statuses) std::printf(" %d x %d", n, s);
    std::printf("\n");
  }
  (void)(*app)->close_project();
  (*server)->stop();
  std::filesystem::remove_all(root);
  return 0;
}
