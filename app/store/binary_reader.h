#pragma once
// Reads the primitives of the positional binary form back from bytes in
// memory. Every read checks first that enough bytes remain (UnexpectedEnd
// otherwise) and then the value's own bounds: varints within their width,
// booleans and tags 00 or 01, texts valid UTF-8. The reader never allocates
// from a count it has read: see `reserve_hint`.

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

  CodecResult<std::uint64_t> read_u64();
  CodecResult<std::uint32_t> read_u32();
  CodecResult<bool> read_bool();
  CodecResult<std::uint8_t> read_u8();
  CodecResult<float> read_f32();
  CodecResult<std::string> read_text();
  CodecResult<Bytes> read_byte_string();
  // An optional tag: true when a value follows.
  CodecResult<bool> read_option_tag();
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

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
};


}  // namespace velumi::app::store
