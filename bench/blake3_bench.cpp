// BLAKE3 throughput: one-shot over buffers from one chunk to 64 MiB, and
// incremental over 64 MiB fed in the 8 KiB slices a buffered file reader
// would give.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/hash/blake3.h"

namespace {

// The pattern repeats every 251 bytes, which shares no factor with BLAKE3's 1024-byte chunks, so
// neighbouring chunks differ in content.
std::vector<std::byte> input(std::size_t size) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>(i % 251);
  return bytes;
}

void blake3_one_shot(benchmark::State& state) {
  const auto bytes = input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velumi::blake3(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(blake3_one_shot)->Arg(1 << 10)->Arg(64 << 10)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

void blake3_incremental(benchmark::State& state) {
  const auto bytes = input(64 << 20);
  const std::size_t slice = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // A new hasher for each pass, so setup and finalizing are part of the measured time.
    velumi::Blake3Hasher hasher;
    // The last slice may be short: with 1000-byte slices, 64 MiB ends in one of 864 bytes.
    for (std::size_t offset = 0; offset < bytes.size(); offset += slice)
      hasher.update(std::span(bytes).subspan(offset, std::min(slice, bytes.size() - offset)));
    benchmark::DoNotOptimize(hasher.finalize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// 8 KiB is eight whole chunks, while 1000 bytes makes most updates end inside a chunk, which the
// hasher must carry over.
BENCHMARK(blake3_incremental)->Arg(8 << 10)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
