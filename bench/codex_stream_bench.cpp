// The image service's event stream with a full-size image in it: a 24 MB
// base64 result in one event, fed in 64 KiB chunks through the stream
// reader (UTF-8 check, event-stream parser, JSON, event handling), against
// the same chunks read bare into one buffer, interleaved in one loop.
// Counters: "ratio" (reader time / bare time, medians) and "peak_x" (the rise of the
// process's peak resident size while the reader runs, over the stream's size).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "ai/codex_stream.h"
#include "ai/event_stream_reader.h"
#include "base/memory/freed_memory.h"
#include "base/text/base64.h"

namespace {

using namespace velumi;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kRawImageBytes = 18 << 20;
constexpr std::size_t kImageBytes = (kRawImageBytes + 2) / 3 * 4;  // its base64

// A size line of /proc/self/status ("VmHWM:", "VmRSS:") in bytes.
std::uint64_t status_bytes(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(name)) return std::strtoull(line.c_str() + name.size(), nullptr, 10) * 1024;
  return 0;
}

std::uint64_t peak_resident() { return status_bytes("VmHWM:"); }
std::uint64_t resident() { return status_bytes("VmRSS:"); }

const std::string& stream_bytes() {
  static const std::string bytes = [] {
    std::string raw(kRawImageBytes, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : raw) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"image_generation_call\",\"result\":\"" +
           encode_base64(raw) + "\"}}\n\ndata: [DONE]\n\n";
  }();
  return bytes;
}

std::size_t read_stream(const std::string& bytes) {
  ai::CodexStreamState state;
  ai::EventStreamReader reader([&](json::StreamedText& data) -> Result<void> {
    auto event = data.take_value();
    if (!event) return {};
    return state.handle_event(std::move(*event));
  });
  for (std::size_t at = 0; at < bytes.size(); at += kChunk)
    if (!reader.feed(std::string_view(bytes).substr(at, kChunk))) return 0;
  if (!reader.finish()) return 0;
  ai::CodexStreamResult result = std::move(state).finish();
  return result.image ? result.image->text.size() : 0;
}

std::size_t read_bare(const std::string& bytes) {
  std::string body;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) body.append(std::string_view(bytes).substr(at, kChunk));
  return body.size();
}

// The first run in the process: the rise of the peak over the resident size
// before it, with the memory freed earlier given back.
void BM_ImageStreamPeak(benchmark::State& state) {
  const std::string& bytes = stream_bytes();
  double peak_x = 0;
  for (auto _ : state) {
    // What the stream's setup freed goes back first, so that what the reader
    // takes shows in the resident size.
    release_idle_memory();
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = resident();
    const std::size_t image = read_stream(bytes);
    const std::uint64_t peak = peak_resident();
    if (image != kImageBytes) state.SkipWithError("the reader lost the image");
    peak_x = static_cast<double>(peak > before ? peak - before : 0) / static_cast<double>(bytes.size());
  }
  state.counters["peak_x"] = peak_x;
}
BENCHMARK(BM_ImageStreamPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

// The ratio of the medians of interleaved runs: other work on the machine
// slows single runs of either side, rarely the middle of many.
void BM_ImageStreamVersusBareRead(benchmark::State& state) {
  const std::string& bytes = stream_bytes();
  using clock = std::chrono::steady_clock;
  std::vector<double> reader, bare;
  for (auto _ : state) {
    auto t0 = clock::now();
    benchmark::DoNotOptimize(read_bare(bytes));
    auto t1 = clock::now();
    const std::size_t image = read_stream(bytes);
    auto t2 = clock::now();
    if (image != kImageBytes) state.SkipWithError("the reader lost the image");
    bare.push_back(std::chrono::duration<double>(t1 - t0).count());
    reader.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  auto median = [](std::vector<double> times) {
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
    return times[times.size() / 2];
  };
  state.counters["ratio"] = median(reader) / median(bare);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ImageStreamVersusBareRead)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace
