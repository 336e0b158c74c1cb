// A small page import (one 64 × 48 PNG) through POST "/pages" while other
// clients keep the decode budget taken: 100 of them upload, again and
// again, a PNG of some hundred kilobytes that declares 11000 × 11000 pixels
// (363 MB decoded each, so two decode at a time and the rest wait for
// room). Reports the small import's time; it fits beside the large decodes
// and should not wait behind the large uploads that do not.

#include <httplib.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/image/encode.h"
#include "bench/support/app_server.h"

namespace {

using namespace velumi;
namespace fs = std::filesystem;

constexpr int kLargeClients = 100;
constexpr std::uint32_t kLargeSide = 11000;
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

// An all-black RGB PNG of `side` × `side`, deflated row by row so that the
// pixels are never held whole.
std::string black_png(std::uint32_t side) {
  std::string header;
  append_be32(header, side);
  append_be32(header, side);
  header += std::string("\x08\x02\x00\x00\x00", 5);
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::string row(std::size_t{side} * 3 + 1, '\0');
  std::string deflated;
  std::vector<unsigned char> out(1 << 16);
  for (std::uint32_t y = 0; y < side; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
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

struct Fixture {
  fs::path dir;
  bench::AppServer served;
  std::string large_form = form("large.png", black_png(kLargeSide));
  std::string small_form;
  std::atomic<bool> stop{false};
  std::vector<std::thread> large_clients;

  Fixture() {
    char pattern[] = "/tmp/velumi-import-load-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    image::DecodedImage small{64, 48, image::kRgba8, std::vector<std::uint8_t>(64 * 48 * 4, 128)};
    auto encoded = image::encode_png(small);
    if (!encoded) std::abort();
    small_form = form("small.png", std::string(encoded->begin(), encoded->end()));
    if (!served.state->app().open_project(dir / "load.vlmproj", "Bench")) std::abort();
    for (int i = 0; i < kLargeClients; ++i)
      large_clients.emplace_back([this] {
        while (!stop) {
          auto client = this->client();
          (void)client.Post("/api/v1/pages", large_form, content_type());
        }
      });
  }
  ~Fixture() {
    stop = true;
    for (auto& t : large_clients) t.join();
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
};

void BM_SmallImportWhileLargeUploadsWaitForRoom(benchmark::State& st) {
  static Fixture fixture;
  // The large uploads are under way: the budget is taken and many wait.
  while (fixture.served.state->decodes().memory().waiting() < kLargeClients / 2) std::this_thread::yield();
  for (auto _ : st) {
    auto client = fixture.client();
    auto res = client.Post("/api/v1/pages", fixture.small_form, Fixture::content_type());
    if (!res || res->status != 200) {
      st.SkipWithError("the small import was refused");
      break;
    }
  }
  st.counters["waiting_decodes"] = static_cast<double>(fixture.served.state->decodes().memory().waiting());
}
BENCHMARK(BM_SmallImportWhileLargeUploadsWaitForRoom)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
