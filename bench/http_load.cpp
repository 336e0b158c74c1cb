// A timed load run of the local server: the server object on a loopback
// port with an open project, 20 event streams held open, then client
// threads (each with its own keep-alive connection) hammering
//   GET  /api/v1/meta                16 clients
//   POST /api/v1/history/apply       16 clients (a small UpdateNode, visibility toggled)
//   GET  /api/v1/blobs/{hash}        64 clients (a 4 MiB raw RGBA image blob)
// for a fixed time each. Prints latency p50/p99 and throughput per route.
//
//   http_load [seconds per route, default 5] [phase ...]
//
// Phases "meta", "history" and "blob" name the routes to run (all of them
// when none is named), so that a profile can hold one route alone.
//
// Each history apply waits for the history log's fdatasync, one at a time:
// on a disk that other processes write to, that route measures the disk more
// than the server. The project lies under TMPDIR; TMPDIR=/dev/shm takes the
// disk out of it.
//
// The process keeps freed memory as the velumi executable does between
// jobs; VELUMI_DEFAULT_MALLOC=1 leaves the C library's settings alone.

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/store/blob_store.h"
#include "base/image/decoded_image.h"
#include "base/log/log.h"
#include "base/memory/freed_memory.h"
#include "bench/support/noise_image.h"
#include "rpc/api/api_router.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velumi;

constexpr int kClients = 16;
constexpr int kBlobClients = 64;
constexpr int kStreams = 20;
// 1024 x 1024 RGBA pixels: 4 MiB, plus the raw blob's small header.
constexpr std::uint32_t kBlobSide = 1024;

const std::string page_id = "01890000-0000-7000-8000-0000000000a1";
const std::string node_id = "01890000-0000-7000-8000-0000000000b1";

struct Run {
  std::vector<double> latencies_us;
  std::size_t failures = 0;
  double seconds = 0;
};

// `request(client, i)` sends one request and tells whether it got a 200.
template <class Request>
Run load(std::uint16_t port, double seconds, Request request, int clients = kClients) {
  std::vector<Run> per_thread(clients);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const auto duration = std::chrono::duration<double>(seconds);
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(30, 0);
      while (!go.load()) std::this_thread::yield();
      const auto end = Clock::now() + duration;
      for (std::size_t i = 0; Clock::now() < end; ++i) {
        auto start = Clock::now();
        bool ok = request(client, t * 1'000'000 + i);
        auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        per_thread[t].latencies_us.push_back(took);
        if (!ok) ++per_thread[t].failures;
      }
    });
  }
  auto start = Clock::now();
  go = true;
  for (auto& thread : threads) thread.join();
  Run all;
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& run : per_thread) {
    all.latencies_us.insert(all.latencies_us.end(), run.latencies_us.begin(), run.latencies_us.end());
    all.failures += run.failures;
  }
  std::sort(all.latencies_us.begin(), all.latencies_us.end());
  return all;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

// `reply_bytes`, when given, is the body of every reply: the line then
// adds the bytes' throughput.
void report(const char* name, const Run& run, std::size_t reply_bytes = 0) {
  const double per_second = static_cast<double>(run.latencies_us.size()) / run.seconds;
  std::printf("%-28s %8zu requests %6zu failed  p50 %8.0f us  p99 %8.0f us  %9.0f req/s", name,
              run.latencies_us.size(), run.failures, percentile(run.latencies_us, 0.50),
              percentile(run.latencies_us, 0.99), per_second);
  if (reply_bytes > 0) std::printf("  %7.0f MiB/s", per_second * static_cast<double>(reply_bytes) / (1 << 20));
  std::printf("\n");
}

bool post_ok(httplib::Client& client, const std::string& path, const std::string& body) {
  auto res = client.Post(path, body, "application/json");
  return res && res->status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::vector<std::string> phases(argv + std::min(argc, 2), argv + argc);
  const auto runs = [&](std::string_view phase) {
    return phases.empty() || std::find(phases.begin(), phases.end(), phase) != phases.end();
  };
  const char* default_malloc = std::getenv("VELUMI_DEFAULT_MALLOC");
  if (!default_malloc || std::string_view(default_malloc) != "1") set_up_freed_memory();
  log::set_stderr_enabled(false);

  std::string root_pattern = (std::filesystem::temp_directory_path() / "velumi-http-load-XXXXXX").string();
  if (!::mkdtemp(root_pattern.data())) return 1;
  const std::filesystem::path root = root_pattern;
  ::setenv("VELUMI_DATA_ROOT", root.c_str(), 1);

  auto state = rpc::RpcState::create(nullptr);
  rpc::ServerOptions options;
  options.port = 0;
  auto server = rpc::HttpServer::bind(options, state, rpc::api_router(state), nullptr);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().to_string().c_str());
    return 1;
  }
  (*server)->start();
  const std::uint16_t port = (*server)->port();

  auto app = app::App::create(app::config::AppConfig::defaults(), nullptr, false, state->clone_bootstrap_handles(),
                              "load");
  if (!app || state->publish_app(*app)) return 1;
  if (!(*app)->open_project(root / "load.vlmproj", "Load")) return 1;

  httplib::Client setup("127.0.0.1", port);
  const std::string blob(64, 'a');
  const std::string page = R"({"id":")" + page_id + R"(","name":"p","width":64,"height":64,"nodes":{}})";
  bool ready =
      post_ok(setup, "/api/v1/history/apply", R"({"addPage":{"page":)" + page + R"(,"at":0}})") &&
      post_ok(setup, "/api/v1/history/apply",
              R"({"addNode":{"page":")" + page_id + R"(","node":{"id":")" + node_id +
                  R"(","visible":true,"kind":{"mask":{"role":"segment","blob":")" + blob + R"("}}},"at":0}})");
  if (!ready) {
    std::fprintf(stderr, "could not prepare the page\n");
    return 1;
  }

  // The image the blob phase reads: pixels that do not repeat, as a page's do not.
  const image::DecodedImage picture = bench::noise_image(kBlobSide);
  auto blob_ref = (*app)->current_project()->blobs().put_rgba_image(picture);
  if (!blob_ref) {
    std::fprintf(stderr, "%s\n", blob_ref.error().to_string().c_str());
    return 1;
  }
  const std::string blob_path = "/api/v1/blobs/" + blob_ref->str();
  auto first = setup.Get(blob_path);
  if (!first || first->status != 200 || first->body.size() < picture.pixels.size()) {
    std::fprintf(stderr, "could not read the blob back\n");
    return 1;
  }
  const std::size_t blob_size = first->body.size();

  // Event streams: each holds a connection for as long as it is open.
  std::atomic<bool> stop_streams{false};
  std::atomic<std::size_t> stream_bytes{0};
  std::vector<std::thread> streams;
  for (int s = 0; s < kStreams; ++s) {
    streams.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60, 0);
      client.Get("/api/v1/events", [&](const char*, std::size_t size) {
        stream_bytes += size;
        return !stop_streams.load();
      });
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::printf("http_load: %d clients (%d for the blob), %d open event streams, %.1f s per route\n", kClients,
              kBlobClients, kStreams, seconds);
  if (runs("meta"))
    report("GET /api/v1/meta", load(port, seconds, [](httplib::Client& c, std::size_t) {
             auto res = c.Get("/api/v1/meta");
             return res && res->status == 200;
           }));
  if (runs("history"))
    report("POST /api/v1/history/apply", load(port, seconds, [](httplib::Client& c, std::size_t i) {
             const char* visible = i % 2 ? "true" : "false";
             return post_ok(c, "/api/v1/history/apply",
                            R"({"updateNode":{"page":")" + page_id + R"(","id":")" + node_id +
                                R"(","patch":{"visible":)" + visible + "}}}");
           }));

  // The blob's bytes are counted as they arrive, not kept: the client's
  // own copying stays out of the figures.
  if (runs("blob"))
    report("GET /api/v1/blobs/{hash}",
           load(
               port, seconds,
               [&](httplib::Client& c, std::size_t) {
                 std::size_t received = 0;
                 auto res = c.Get(blob_path, [&](const char*, std::size_t size) {
                   received += size;
                   return true;
                 });
                 return res && res->status == 200 && received == blob_size;
               },
               kBlobClients),
           blob_size);
  std::printf("event stream bytes received: %zu\n", stream_bytes.load());

  stop_streams = true;
  (void)(*app)->close_project();
  (*server)->stop();
  for (auto& thread : streams) thread.join();
  std::filesystem::remove_all(root);
  return 0;
}
