#include "base/hash/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace velumi {
namespace {

constexpr std::size_t chunk_len = 1024;
constexpr std::size_t block_len = 64;
constexpr std::size_t blocks_per_chunk = chunk_len / block_len;

// Domain flags of the compression function.
constexpr std::uint32_t chunk_start = 1u << 0;
constexpr std::uint32_t chunk_end = 1u << 1;
constexpr std::uint32_t parent = 1u << 2;
constexpr std::uint32_t root = 1u << 3;

// The initial hash words of SHA-256, which BLAKE3 uses as its key when unkeyed.
constexpr std::array<std::uint32_t, 8> iv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Which message word each of the 16 inputs of round r reads: round 0 takes the
// words in order, and each following round permutes the previous order.
constexpr auto schedule = [] {
  constexpr std::array<std::uint8_t, 16> permutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                        1, 11, 12, 5,  9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (std::size_t r = 1; r < s.size(); ++r)
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][permutation[i]];
  return s;
}();

using Words = std::array<std::uint32_t, 8>;

// Full chunks are compressed this many at a time, one per lane of a vector of
// 32-bit words. GCC and Clang lower the vector type to the target's SIMD
// registers (or to scalars); no intrinsics are needed. Four lanes fill one
// register of baseline x86-64 and nearly double the scalar speed; eight or
// more split into register pairs and spill, and run slower than four.
constexpr std::size_t lanes = 4;
using Lanes = std::uint32_t __attribute__((vector_size(lanes * sizeof(std::uint32_t))));

inline std::uint32_t load_le32(const std::byte* p) {
  std::uint32_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
  return x;
}

inline void store_le32(std::byte* p, std::uint32_t x) {
  if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
  std::memcpy(p, &x, sizeof x);
}

inline void load_block(const std::byte* p, std::uint32_t (&m)[16]) {
  for (std::size_t i = 0; i < 16; ++i) m[i] = load_le32(p + 4 * i);
}

// Works for plain words and for lane vectors alike; compilers turn the
// scalar form into a single rotate instruction.
template <int n, class V>
inline V rotate_right(V x) {
  return (x >> n) | (x << (32 - n));
}

template <class V>
inline void mix(V& a, V& b, V& c, V& d, V x, V y) {
  a = a + b + x;
  d = rotate_right<16>(d ^ a);
  c = c + d;
  b = rotate_right<12>(b ^ c);
  a = a + b + y;
  d = rotate_right<8>(d ^ a);
  c = c + d;
  b = rotate_right<7>(b ^ c);
}

template <std::size_t r, class V>
inline void round(V (&v)[16], const V (&m)[16]) {
  constexpr auto& s = schedule[r];
  // Columns, then diagonals.
  mix(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  mix(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  mix(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  mix(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  mix(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  mix(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  mix(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  mix(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

template <class V>
inline void rounds(V (&v)[16], const V (&m)[16]) {
  // Spelled out so that every message index is a constant.
  [&]<std::size_t... r>(std::index_sequence<r...>) {
    (round<r>(v, m), ...);
  }(std::make_index_sequence<schedule.size()>{});
}

// The compression function, keeping only the 8 words of chaining value that
// a 32-byte output needs.
Words compress(const Words& cv, const std::uint32_t (&m)[16], std::uint64_t counter,
               std::uint32_t len, std::uint32_t flags) {
  std::uint32_t v[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                         cv[4],  cv[5],  cv[6],  cv[7],
                         iv[0],  iv[1],  iv[2],  iv[3],
                         static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                         len,    flags};
  rounds(v, m);
  Words out;
  for (std::size_t i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
  return out;
}

Words parent_value(const Words& left, const Words& right) {
  std::uint32_t m[16];
  std::copy(left.begin(), left.end(), m);
  std::copy(right.begin(), right.end(), m + 8);
  return compress(iv, m, 0, block_len, parent);
}

Words chunk_value(const std::byte* chunk, std::uint64_t counter) {
  Words cv = iv;
  for (std::size_t b = 0; b < blocks_per_chunk; ++b) {
    std::uint32_t m[16];
    load_block(chunk + b * block_len, m);
    const std::uint32_t flags =
        (b == 0 ? chunk_start : 0) | (b == blocks_per_chunk - 1 ? chunk_end : 0);
    cv = compress(cv, m, counter, block_len, flags);
  }
  return cv;
}

// Chaining values of `lanes` consecutive whole chunks starting at `data`, the
// first of which has chunk counter `counter`. None of them may be the root.
void chunk_values_in_lanes(const std::byte* data, std::uint64_t counter, Words (&out)[lanes]) {
  Lanes h[8];
  for (std::size_t i = 0; i < 8; ++i) h[i] = Lanes{} + iv[i];
  Lanes counter_low;
  Lanes counter_high;
  for (std::size_t l = 0; l < lanes; ++l) {
    counter_low[l] = static_cast<std::uint32_t>(counter + l);
    counter_high[l] = static_cast<std::uint32_t>((counter + l) >> 32);
  }
  for (std::size_t b = 0; b < blocks_per_chunk; ++b) {
    // Word w of this block of chunk l goes to lane l of m[w].
    Lanes m[16];
    for (std::size_t w = 0; w < 16; ++w)
      for (std::size_t l = 0; l < lanes; ++l)
        m[w][l] = load_le32(data + l * chunk_len + b * block_len + 4 * w);
    const std::uint32_t flags =
        (b == 0 ? chunk_start : 0) | (b == blocks_per_chunk - 1 ? chunk_end : 0);
    Lanes v[16] = {h[0],
                   h[1],
                   h[2],
                   h[3],
                   h[4],
                   h[5],
                   h[6],
                   h[7],
                   Lanes{} + iv[0],
                   Lanes{} + iv[1],
                   Lanes{} + iv[2],
                   Lanes{} + iv[3],
                   counter_low,
                   counter_high,
                   Lanes{} + static_cast<std::uint32_t>(block_len),
                   Lanes{} + flags};
    rounds(v, m);
    for (std::size_t i = 0; i < 8; ++i) h[i] = v[i] ^ v[i + 8];
  }
  for (std::size_t l = 0; l < lanes; ++l)
    for (std::size_t i = 0; i < 8; ++i) out[l][i] = h[i][l];
}

}  // namespace

Blake3Hasher::Blake3Hasher() : chunk_value_(iv) {}

void Blake3Hasher::update(std::string_view text) {
  update(std::as_bytes(std::span(text.data(), text.size())));
}

void Blake3Hasher::update(std::span<const std::byte> bytes) {
  const std::byte* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    if (pending_) {
      push_chunk_value(pending_value_, chunk_counter_);
      pending_ = false;
    }
    // A full chunk or block is compressed only once more input follows: the
    // last of them is finished differently by finalize.
    const std::size_t in_chunk = blocks_compressed_ * block_len + block_len_;
    if (in_chunk == chunk_len) {
      finish_chunk();
      continue;
    }
    if (in_chunk == 0 && n >= chunk_len && (n > chunk_len || chunk_counter_ > 0)) {
      // Whole chunks straight from the input. A lone first chunk is left to
      // the buffer, since it is the root if nothing follows.
      const std::size_t count = n / chunk_len;
      compress_full_chunks(p, count);
      p += count * chunk_len;
      n -= count * chunk_len;
      continue;
    }
    if (block_len_ == block_len) {
      std::uint32_t m[16];
      load_block(block_.data(), m);
      chunk_value_ = compress(chunk_value_, m, chunk_counter_, block_len,
                              blocks_compressed_ == 0 ? chunk_start : 0);
      ++blocks_compressed_;
      block_len_ = 0;
    }
    const std::size_t take = std::min(block_len - block_len_, n);
    std::memcpy(block_.data() + block_len_, p, take);
    block_len_ += take;
    p += take;
    n -= take;
  }
}

void Blake3Hasher::finish_chunk() {
  std::uint32_t m[16];
  load_block(block_.data(), m);
  const std::uint32_t flags = (blocks_compressed_ == 0 ? chunk_start : 0) | chunk_end;
  push_chunk_value(compress(chunk_value_, m, chunk_counter_, block_len, flags), chunk_counter_ + 1);
  ++chunk_counter_;
  chunk_value_ = iv;
  block_len_ = 0;
  blocks_compressed_ = 0;
}

void Blake3Hasher::push_chunk_value(Words value, std::uint64_t chunks_so_far) {
  // Each trailing zero bit of the chunk count closes one complete subtree:
  // merge it with its left sibling on the stack.
  while ((chunks_so_far & 1) == 0) {
    value = parent_value(stack_[--stack_len_], value);
    chunks_so_far >>= 1;
  }
  stack_[stack_len_++] = value;
}

void Blake3Hasher::compress_full_chunks(const std::byte* data, std::size_t count) {
  // Each chaining value waits as pending until the next one arrives; the last
  // waits for more input, since if none comes it is merged under ROOT.
  const auto take = [&](const Words& value) {
    if (pending_) push_chunk_value(pending_value_, chunk_counter_);
    pending_value_ = value;
    pending_ = true;
    ++chunk_counter_;
  };
  for (; count >= lanes; count -= lanes, data += lanes * chunk_len) {
    Words values[lanes];
    chunk_values_in_lanes(data, chunk_counter_, values);
    for (const Words& value : values) take(value);
  }
  for (; count > 0; --count, data += chunk_len) take(chunk_value(data, chunk_counter_));
}

Blake3Digest Blake3Hasher::finalize() const {
  // The node still to be compressed: first the open chunk's last block, then
  // each parent up the right edge of the tree. Only the topmost gets ROOT.
  Words cv;
  std::uint32_t m[16];
  std::uint64_t counter;
  std::uint32_t len;
  std::uint32_t flags;
  std::size_t parents = stack_len_;
  if (pending_) {
    // The last chunk is done; the node is its parent with the stack's top
    // (there is one: a pending chunk is never the first).
    --parents;
    std::copy(stack_[parents].begin(), stack_[parents].end(), m);
    std::copy(pending_value_.begin(), pending_value_.end(), m + 8);
    cv = iv;
    counter = 0;
    len = block_len;
    flags = parent;
  } else {
    std::array<std::byte, block_len> padded{};
    std::memcpy(padded.data(), block_.data(), block_len_);
    load_block(padded.data(), m);
    cv = chunk_value_;
    counter = chunk_counter_;
    len = static_cast<std::uint32_t>(block_len_);
    flags = (blocks_compressed_ == 0 ? chunk_start : 0) | chunk_end;
  }
  for (std::size_t i = parents; i-- > 0;) {
    const Words child = compress(cv, m, counter, len, flags);
    std::copy(stack_[i].begin(), stack_[i].end(), m);
    std::copy(child.begin(), child.end(), m + 8);
    cv = iv;
    counter = 0;
    len = block_len;
    flags = parent;
  }
  // The root's counter numbers output blocks; a 32-byte output is block 0.
  const Words out = compress(cv, m, 0, len, flags | root);
  Blake3Digest digest;
  for (std::size_t i = 0; i < out.size(); ++i) store_le32(digest.data() + 4 * i, out[i]);
  return digest;
}

Blake3Digest blake3(std::span<const std::byte> bytes) {
  Blake3Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

Blake3Digest blake3(std::string_view text) {
  return blake3(std::as_bytes(std::span(text.data(), text.size())));
}

std::string to_hex(std::span<const std::byte> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = std::to_integer<unsigned>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0xF];
  }
  return out;
}

}  // namespace velumi
