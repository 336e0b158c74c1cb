// Downloading a 512 MiB file from the loopback fake server with 1, 4 and
// N (= logical processors) ranges in flight: throughput, and the client's
// CPU time per MiB. The server runs in a child process so that its CPU
// time is not counted.
//
//   build/bench/download_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "runtime/downloads/ranged_download.h"
#include "runtime/testing/fake_http_server.h"

namespace {

namespace fs = std::filesystem;
using namespace velumi;

// In bytes, 536870912. The served file, the size handed to the download and the throughput all use
// it, so they change together.
constexpr std::uint64_t kSize = 512ull << 20;

struct Served {
  pid_t pid = -1;
  int keep_alive = -1;  // closing it ends the child
  std::uint16_t port = 0;
};

// Two pipes join the processes: one carries the port number up to the parent, the other carries no
// data and only signals, by its closing, that the child should end.
Served serve_in_child() {
  int port_pipe[2];
  int life_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(life_pipe) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(port_pipe[0]);
    ::close(life_pipe[1]);
    testing::FakeHttpServer server;
    // A fast fill: the same 1 MiB block over and over.
    auto block = std::make_shared<std::string>(testing::pattern_bytes(0, 1 << 20));
    testing::FakeFile file;
    file.size = kSize;
    // Fills any requested range by wrapping around the block. A 1 MiB request at offset 1.5 MiB
    // copies the block's second half, then its first half.
    file.fill = [block](std::uint64_t offset, std::span<char> out) {
      std::size_t done = 0;
      while (done < out.size()) {
        std::size_t at = static_cast<std::size_t>((offset + done) % block->size());
        std::size_t n = std::min(out.size() - done, block->size() - at);
        std::memcpy(out.data() + done, block->data() + at, n);
        done += n;
      }
    };
    server.serve_file("/big.bin", file);
    std::uint16_t port = server.port();
    (void)::write(port_pipe[1], &port, sizeof port);
    // Blocks until the parent's write end closes, by the exit handler or by the parent's death.
    // This works because the child closed its own copy of that end above; otherwise end of file
    // would not arrive.
    char byte;
    (void)::read(life_pipe[0], &byte, 1);
    server.stop();
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(life_pipe[0]);
  Served served{pid, life_pipe[1], 0};
  // Waits until the child has its port. If the child dies first, the read returns 0 bytes, because
  // the parent's write end is already closed, and the run aborts.
  if (::read(port_pipe[0], &served.port, sizeof served.port) != sizeof served.port) std::abort();
  ::close(port_pipe[0]);
  return served;
}

const Served& served() {
  static Served child = [] {
    Served s = serve_in_child();
    // The pipe must be closed before the wait: the child leaves its read only then, so the reverse
    // order would hang at exit.
    std::atexit([] {
      ::close(served().keep_alive);
      ::waitpid(served().pid, nullptr, 0);
    });
    return s;
  }();
  return child;
}

// User plus system time of all threads in this process; the server's child process is not
// included.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_RangedDownload(benchmark::State& state) {
  // Argument 0 stands for the processor count, which the library may report as 0, hence the
  // minimum of 1.
  const std::size_t in_flight =
      state.range(0) == 0 ? std::max(1u, std::thread::hardware_concurrency()) : static_cast<std::size_t>(state.range(0));
  auto client = *runtime::build_http_client(runtime::HttpSettings{});
  const std::string url = "http://127.0.0.1:" + std::to_string(served().port) + "/big.bin";
  const fs::path dir = fs::temp_directory_path() / ("velumi-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  double cpu = 0;
  for (auto _ : state) {
    runtime::DownloadReporter reporter(nullptr, nullptr, "big.bin");
    runtime::TransferOptions options;
    options.ranges_in_flight = in_flight;
    double before = cpu_seconds();
    auto done = runtime::download_to(*client, url, dir / "big.bin", reporter, kSize, options);
    cpu += cpu_seconds() - before;
    if (!done) state.SkipWithError(done.error().to_string().c_str());
    state.PauseTiming();
    fs::remove(dir / "big.bin");
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["in_flight"] = static_cast<double>(in_flight);
  // With 3 runs, 0.768 s of CPU time gives 768 / (3 × 512) = 0.5 ms per MiB.
  state.counters["cpu_ms_per_MiB"] = cpu * 1000.0 / (static_cast<double>(state.iterations()) * (kSize >> 20));
}
BENCHMARK(BM_RangedDownload)->Arg(1)->Arg(4)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
