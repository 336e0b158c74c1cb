#pragma once
// Reads the primitives of the positional binary form back from bytes in
// memory. Every read checks first that enough bytes remain (UnexpectedEnd
// otherwise) and then the value's own bounds: varints within their width,
// booleans and tags 00 or 01, texts valid UTF-8. The reader never allocates
// from a count it has read: see `reserve_hint`.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/store/binary_writer.h"
#include "app/store/codec_error.h"

namespace velumi::app::store {

// The most that a reader reserves in advance from a count it has read.
inline constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> input) : input_(input) {}

  // The common cases (a one-byte varint, a well-formed tag, four bytes of a
  // float) are read inline; the rest, and every failure, out of line.
  CodecResult<std::uint64_t> read_u64() {
    if (pos_ < input_.size() && input_[pos_] < 0x80) return input_[pos_++];
    return read_varint(10, 0x01);
  }
  CodecResult<std::uint32_t> read_u32() {
    if (pos_ < input_.size() && input_[pos_] < 0x80) return input_[pos_++];
    return read_u32_varint();
  }
  CodecResult<bool> read_bool() {
    if (pos_ < input_.size() && input_[pos_] <= 1) return input_[pos_++] == 1;
    return std::unexpected(error(pos_ < input_.size() ? CodecErrorKind::BadBool : CodecErrorKind::UnexpectedEnd));
  }
  CodecResult<std::uint8_t> read_u8();
  CodecResult<float> read_f32() {
    if (remaining() < 4) return std::unexpected(error(CodecErrorKind::UnexpectedEnd));
    const std::uint8_t* p = input_.data() + pos_;
    const std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                               std::uint32_t{p[3]} << 24;
    pos_ += 4;
    return std::bit_cast<float>(bits);
  }
  CodecResult<std::string> read_text();
  CodecResult<Bytes> read_byte_string();
  // An optional tag: true when a value follows.
  CodecResult<bool> read_option_tag() {
    if (pos_ < input_.size() && input_[pos_] <= 1) return input_[pos_++] == 1;
    return std::unexpected(
        error(pos_ < input_.size() ? CodecErrorKind::BadOptionTag : CodecErrorKind::UnexpectedEnd));
  }
  CodecResult<ClearableState> read_clearable_tags();
  // Fills `out` with the next out.size() bytes.
  CodecResult<void> read_raw(std::span<std::uint8_t> out);

  // How many elements of `element_size` bytes to reserve for a list whose
  // count was read: nothing when the count exceeds the bytes left (it cannot
  // be true, and decoding will end with UnexpectedEnd), and never more than
  // 1 MiB worth.
  std::size_t reserve_hint(std::uint64_t count, std::size_t element_size) const;

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return input_.size() - pos_; }

  CodecError error(CodecErrorKind kind) const { return CodecError{kind, pos_}; }

 private:
  CodecResult<std::uint64_t> read_varint(unsigned max_bytes, std::uint8_t last_byte_max);
  CodecResult<std::uint32_t> read_u32_varint();

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
};


}  // namespace velumi::app::store
