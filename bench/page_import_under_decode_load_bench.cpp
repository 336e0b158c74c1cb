// A small page import (one 64 × 48 PNG) through POST "/pages" while other
// clients keep the decode budget taken: 4 or 150 of them upload, again and
// again, a PNG of about 550 kB that declares 8192 × 16384 RGBA pixels
// (512 MiB decoded each, the decoder's limit: two fill the room of large
// images and the rest wait for it). Reports the small import's time, as the
// median and the longest of its runs, and how many were refused; it should
// be decoded at once, whatever the large ones hold or wait for.

#include <httplib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/image/decode.h"
#include "base/image/encode.h"
#include "bench/support/app_server.h"

namespace {

using namespace velumi;
namespace fs = std::filesystem;

constexpr std::uint32_t kLargeWidth = 8192;
constexpr std::uint32_t kLargeHeight = 16384;
constexpr const char* kBoundary = "bench-boundary-51a7";

void append_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

std::string png_chunk(const char* kind, const std::string& data) {
  std::string out;
  append_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(kind, 4) + data;
  out += body;
  append_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                    static_cast<uInt>(body.size()))));
  return out;
}

// An all-black RGBA PNG of `width` × `height`, deflated row by row so
// that the pixels are never held whole.
std::string black_png(std::uint32_t width, std::uint32_t height) {
  std::string header;
  append_be32(header, width);
  append_be32(header, height);
  header += std::string("\x08\x06\x00\x00\x00", 5);
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::string row(std::size_t{width} * 4 + 1, '\0');
  std::string deflated;
  std::vector<unsigned char> out(1 << 16);
  for (std::uint32_t y = 0; y < height; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      deflated.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + png_chunk("IDAT", deflated) +
         png_chunk("IEND", "");
}

std::string form(const std::string& file_name, const std::string& bytes) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         file_name + "\"\r\nContent-Type: image/png\r\n\r\n" + bytes + "\r\n--" + kBoundary + "--\r\n";
}

const std::string& large_form() {
  static const std::string made = form("large.png", black_png(kLargeWidth, kLargeHeight));
  return made;
}

struct Fixture {
  explicit Fixture(int large_clients) {
    char pattern[] = "/tmp/velumi-import-load-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    image::DecodedImage small{64, 48, image::kRgba8, std::vector<std::uint8_t>(64 * 48 * 4, 128)};
    auto encoded = image::encode_png(small);
    if (!encoded) std::abort();
    small_form = form("small.png", std::string(encoded->begin(), encoded->end()));
    if (!served.state->app().open_project(dir / "load.vlmproj", "Bench")) std::abort();
    for (int i = 0; i < large_clients; ++i)
      large_clients_.emplace_back([this] {
        // One connection each, posting again as soon as it is answered.
        auto client = this->client();
        while (!stop) (void)client.Post("/api/v1/pages", large_form(), content_type());
      });
  }
  ~Fixture() {
    stop = true;
    for (auto& t : large_clients_) t.join();
    (void)served.state->app().close_project();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", served.server->port());
    c.set_read_timeout(600, 0);
    c.set_write_timeout(600, 0);
    return c;
  }
  static std::string content_type() { return std::string("multipart/form-data; boundary=") + kBoundary; }
  const rpc::DecodeBudget& decodes() const { return served.state->decodes(); }

  fs::path dir;
  bench::AppServer served;
  std::string small_form;
  std::atomic<bool> stop{false};

 private:
  std::vector<std::thread> large_clients_;
};

void BM_SmallImportWhileLargeUploadsFillTheBudget(benchmark::State& st) {
  const int large_clients = static_cast<int>(st.range(0));
  Fixture fixture(large_clients);
  // The large uploads are under way: two large decodes hold their room, and
  // with many clients most of the others wait.
  const std::uint32_t waiters = static_cast<std::uint32_t>(std::max(1, (large_clients - 2) / 2));
  while (fixture.decodes().memory().reserved() < 2 * image::kDecodeLimitBytes ||
         fixture.decodes().memory().waiting() < waiters)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> seconds;
  int refused = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    auto client = fixture.client();
    auto res = client.Post("/api/v1/pages", fixture.small_form, Fixture::content_type());
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!res) {
      st.SkipWithError("the small import got no reply");
      break;
    }
    if (res->status != 200) ++refused;
  }
  if (seconds.empty()) return;
  std::ranges::sort(seconds);
  st.counters["median_s"] = seconds[seconds.size() / 2];
  st.counters["max_s"] = seconds.back();
  st.counters["refused"] = refused;
  st.counters["waiting_decodes"] = static_cast<double>(fixture.decodes().memory().waiting());
}
BENCHMARK(BM_SmallImportWhileLargeUploadsFillTheBudget)
    ->Arg(4)
    ->Arg(150)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace
