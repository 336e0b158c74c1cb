#pragma once
// What decoding a snapshot or a log frame takes in memory: the storage of
// every list, map entry and text, and the number of operations. A 3-byte
// batch member decodes to a whole `Op` (about 1.2 KB), so a decoder keeps
// this within a budget derived from the length of its input and refuses
// (TooLarge) as soon as a count would pass it, before allocating; an encoder
// adds up the same and refuses a record its own bytes would not let back
// in, so that nothing is written that cannot be read.
//
// The budget is 4 MiB plus 32 bytes a byte of input: real edits decode to at
// most about 20 times their bytes (a node patch that only hides a node, 43
// bytes, to 1.2 KB), a whole scene to less.

#include <cstddef>
#include <cstdint>

namespace velumi::app::store {

inline constexpr std::uint64_t kDecodeBudgetFloor = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kDecodeBudgetPerByte = 32;
// Elements of any one list or map, and operations of one frame, batches
// and their members included.
inline constexpr std::uint64_t kMaxListLength = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxFrameOps = std::uint64_t{1} << 20;

constexpr std::uint64_t decode_budget(std::uint64_t input_bytes) {
  return kDecodeBudgetFloor + kDecodeBudgetPerByte * input_bytes;
}

class DecodedSize {
 public:
  // No budget: an encoder adds up and compares with `decode_budget` of the
  // bytes it wrote at the end.
  DecodedSize() = default;
  explicit DecodedSize(std::uint64_t budget) : budget_(budget) {}

  // Each false, and `passed()` from then on, once a bound is passed.
  bool add_list(std::uint64_t count, std::size_t element_bytes) {
    if (count > kMaxListLength) return pass();
    return add(count * element_bytes);
  }
  bool add_text(std::uint64_t bytes) { return add(bytes); }
  bool add_op() { return ++ops_ <= kMaxFrameOps || pass(); }

  bool passed() const { return passed_; }
  // Whether a decoder of `input_bytes` would take it all.
  bool fits(std::uint64_t input_bytes) const { return !passed_ && bytes_ <= decode_budget(input_bytes); }

 private:
  bool add(std::uint64_t bytes) {
    if (passed_ || bytes > budget_ - bytes_) return pass();
    bytes_ += bytes;
    return true;
  }
  bool pass() {
    passed_ = true;
    return false;
  }

  std::uint64_t budget_ = static_cast<std::uint64_t>(-1);
  std::uint64_t bytes_ = 0;
  std::uint64_t ops_ = 0;
  bool passed_ = false;
};

}  // namespace velumi::app::store
