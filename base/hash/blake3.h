#pragma once
// BLAKE3 in its default (unkeyed) mode with the 32-byte output: the content
// address of blobs and font files. `blake3` hashes a whole buffer at once;
// `Blake3Hasher` takes the same bytes in slices of any size and gives the same
// digest. Written in portable C++: full chunks are compressed several at a
// time in lanes that the compiler maps onto whatever vector unit it targets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velumi {

inline constexpr std::size_t blake3_digest_size = 32;
using Blake3Digest = std::array<std::byte, blake3_digest_size>;

class Blake3Hasher {
 public:
  Blake3Hasher();

  void update(std::span<const std::byte> bytes);
  void update(std::string_view text);

  // The digest of everything given so far. The hasher is left as it was, so
  // more input may follow and a later finalize covers it too.
  Blake3Digest finalize() const;

 private:
  using Words = std::array<std::uint32_t, 8>;
  // A chunk holds 1024 bytes; 2^64 bytes make at most 2^54 chunks, so a
  // stack of 54 subtree chaining values is enough for any input.
  static constexpr std::size_t max_depth = 54;

  void finish_chunk();
  void push_chunk_value(Words value, std::uint64_t chunks_so_far);
  void compress_full_chunks(const std::byte* data, std::size_t count);

  // The chunk in progress.
  Words chunk_value_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::byte, 64> block_{};
  std::size_t block_len_ = 0;
  std::size_t blocks_compressed_ = 0;

  // Chaining values of completed subtrees, largest first.
  std::array<Words, max_depth> stack_{};
  std::size_t stack_len_ = 0;

  // The last whole chunk taken straight from the input, not yet on the stack:
  // whether its merges are roots depends on whether more input follows.
  // While it is set, the chunk in progress is empty.
  Words pending_value_{};
  bool pending_ = false;
};

Blake3Digest blake3(std::span<const std::byte> bytes);
Blake3Digest blake3(std::string_view text);

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string to_hex(std::span<const std::byte> bytes);

}  // namespace velumi
