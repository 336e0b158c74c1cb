// Page import through POST "/pages": 100 distinct 1600 × 2400 JPEG pages
// uploaded as one chunked multipart body to a real loopback server, into a
// fresh project each round. Reports pages per second and the memory the
// process needed beyond what it held before the upload: the import keeps a
// few files in work at once, never all the decoded pages (100 × 11.5 MB).
//
// The JPEG files are written by Python's PIL before timing starts, and the
// client streams them from disk, so the figures are the server's.

#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/app_server.h"

namespace {

using namespace velumi;
namespace fs = std::filesystem;

constexpr int kPages = 100;
constexpr const char* kBoundary = "bench-boundary-8d1c";

// Kilobytes from a "Name:   123 kB" line of /proc/self/status.
long status_kb(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(name) + 1);
  return 0;
}

// Starts the peak ("VmHWM") again from the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Fixture {
  fs::path dir;
  std::vector<fs::path> files;
  bench::AppServer served;

  Fixture() {
    char pattern[] = "/tmp/velumi-import-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    const std::string script = R"PY(
import sys, numpy as np
from PIL import Image
out, count = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(7)
h, w = 2400, 1600
base = np.add.outer(np.linspace(200, 255, h), np.zeros(w))
for i in range(count):
    page = base.copy()
    for _ in range(40):  # panels and lettering: dark boxes of random size
        y, x = rng.integers(0, h - 200), rng.integers(0, w - 200)
        page[y:y + rng.integers(20, 200), x:x + rng.integers(20, 200)] = rng.integers(0, 80)
    page += rng.normal(0, 6, (h, w))
    rgb = np.repeat(np.clip(page, 0, 255).astype(np.uint8)[:, :, None], 3, axis=2)
    Image.fromarray(rgb, "RGB").save(f"{out}/page{i + 1:03d}.jpg", quality=88)
)PY";
    std::ofstream(dir / "make.py") << script;
    const std::string command =
        "/usr/bin/python3 '" + (dir / "make.py").string() + "' '" + dir.string() + "' " + std::to_string(kPages);
    if (std::system(command.c_str()) != 0) std::abort();
    for (int i = 1; i <= kPages; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "page%03d.jpg", i);
      files.push_back(dir / name);
    }
  }
  ~Fixture() {
    (void)served.state->app().close_project();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The whole form, streamed part by part from the files on disk.
  bool upload() {
    httplib::Client client("127.0.0.1", served.server->port());
    client.set_read_timeout(600, 0);
    client.set_write_timeout(600, 0);
    std::size_t next = 0;
    auto res = client.Post(
        "/api/v1/pages",
        [&](std::size_t, httplib::DataSink& sink) {
          if (next == files.size()) {
            std::string end = std::string("--") + kBoundary + "--\r\n";
            sink.write(end.data(), end.size());
            sink.done();
            return true;
          }
          const fs::path& file = files[next++];
          std::string head = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" +
                             file.filename().string() + "\"\r\nContent-Type: image/jpeg\r\n\r\n";
          sink.write(head.data(), head.size());
          std::ifstream in(file, std::ios::binary);
          std::vector<char> buffer(1 << 16);
          while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
            if (!sink.write(buffer.data(), static_cast<std::size_t>(in.gcount()))) return false;
          }
          sink.write("\r\n", 2);
          return true;
        },
        std::string("multipart/form-data; boundary=") + kBoundary);
    return res && res->status == 200;
  }
};

void BM_ImportJpegPages(benchmark::State& st) {
  static Fixture fixture;
  long peak_growth_kb = 0;
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto opened =
        fixture.served.state->app().open_project(fixture.dir / ("round" + std::to_string(round++) + ".vlmproj"), "Bench");
    if (!opened) {
      st.SkipWithError(opened.error().to_string().c_str());
      break;
    }
    reset_peak_rss();
    const long before = status_kb("VmRSS:");
    st.ResumeTiming();
    if (!fixture.upload()) {
      st.SkipWithError("the upload was refused");
      break;
    }
    st.PauseTiming();
    peak_growth_kb = std::max(peak_growth_kb, status_kb("VmHWM:") - before);
    st.ResumeTiming();
  }
  st.counters["pages_per_second"] =
      benchmark::Counter(static_cast<double>(kPages), benchmark::Counter::kIsIterationInvariantRate);
  st.counters["peak_rss_growth_MB"] = static_cast<double>(peak_growth_kb) / 1024.0;
  st.counters["peak_rss_MB"] = static_cast<double>(status_kb("VmHWM:")) / 1024.0;
}
BENCHMARK(BM_ImportJpegPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
