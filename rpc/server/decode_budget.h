#pragma once
// The memory that decoding uploaded images may take at once, shared by
// every request of the server. The decode limit bounds one image (512 MiB);
// this bounds the images decoded together, so that a few small uploads that
// each expand to hundreds of megabytes cannot take the machine's memory. A
// decode reserves what the image's header says it will take before it
// decodes, waits a bounded time for the others to give memory back, and is
// refused past it. Room given back goes to the smallest decode waiting
// first, and a decode that fits goes ahead of larger ones that wait.
//
// Some of the budget is kept for small images (a page as scanned, up to
// 64 MiB decoded): larger decodes never take its last 128 MiB, so a user's
// page is decoded at once however many large images hold or wait for the
// rest. The default holds two of the largest images beside that room.
//
//   DecodeBudget budget;                            // 1 GiB for large images, 128 MiB kept for small
//   auto share = budget.reserve(header.decoded_bytes());
//   if (!share) return refuse(503);

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/image/decode.h"
#include "base/sync/memory_budget.h"

namespace velumi::rpc {

// The refusal (503) of a decode that found no room in time.
inline constexpr std::string_view kDecodeBudgetBusy = "too many images are being decoded; try again shortly";

class DecodeBudget {
 public:
  // Room only decodes of small images may take: two of the largest small
  // image (4096 × 4096 RGBA) at once.
  static constexpr sync::MemoryBudget::SmallRoom kDefaultSmallRoom{std::uint64_t{128} << 20,
                                                                   std::uint64_t{64} << 20};
  static constexpr std::uint64_t kDefaultBytes = 2 * image::kDecodeLimitBytes + kDefaultSmallRoom.bytes;
  // Long enough for the decodes ahead to end (a decode of the largest image
  // takes a second or two), short enough that a client soon hears why.
  static constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(30);

  DecodeBudget() : DecodeBudget(kDefaultBytes, kDefaultWait, kDefaultSmallRoom) {}
  // `bytes` is the most every decode together may hold, `small.bytes` of
  // it kept for small images (none by default).
  DecodeBudget(std::uint64_t bytes, std::chrono::milliseconds wait, sync::MemoryBudget::SmallRoom small = {})
      : memory_(bytes, small), wait_(wait) {}

  // Waits up to the budget's wait for `bytes`; none when they did not fit
  // in that time.
  std::optional<sync::MemoryBudget::Share> reserve(std::uint64_t bytes) {
    return memory_.reserve_until(bytes, std::chrono::steady_clock::now() + wait_);
  }
  // Waits until `deadline` for `bytes`: for a request whose wait is spread
  // over several places (see decode_wait.h).
  std::optional<sync::MemoryBudget::Share> reserve_until(std::uint64_t bytes,
                                                         std::chrono::steady_clock::time_point deadline) {
    return memory_.reserve_until(bytes, deadline);
  }
  // None unless `bytes` fit now.
  std::optional<sync::MemoryBudget::Share> try_reserve(std::uint64_t bytes) {
    return memory_.reserve_until(bytes, std::chrono::steady_clock::now());
  }
  const sync::MemoryBudget& memory() const { return memory_; }
  // Whether a decode of `bytes` may use the room kept for small images.
  bool is_small(std::uint64_t bytes) const { return memory_.is_small(bytes); }
  // How long one request may wait for room, over all its waits.
  std::chrono::milliseconds wait() const { return wait_; }

 private:
  sync::MemoryBudget memory_;
  std::chrono::milliseconds wait_;
};

}  // namespace velumi::rpc
