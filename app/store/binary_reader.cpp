/*
 * Decodes the primitives that the inline readers don't finish themselves, all through one cursor,
 * `pos_`. Integer reads arrive here when the next byte is 0x80 or above or the input has ended.
 * Length-prefixed reads take the length first and compare it with the bytes left before copying. A
 * failure carries the cursor's offset at that moment.
 */
#include "app/store/binary_reader.h"

#include <algorithm>
#include <bit>
#include "base/text/utf8.h"

namespace velumi::app::store {

// Each byte adds seven bits, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300.
CodecResult<std::uint64_t> BinaryReader::read_varint(unsigned max_bytes,
                                                     std::uint8_t last_byte_max) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (pos_ >= input_.size()) return std::unexpected(error(CodecErrorKind::UnexpectedEnd));
    const std::uint8_t byte = input_[pos_];
    // The last byte may hold only the bits still free in the type: nine bytes carry 63 of 64 bits,
    // so the tenth is at most 0x01; four carry 28 of 32, so the fifth is at most 0x0F.
    if (i + 1 == max_bytes && byte > last_byte_max)
      return std::unexpected(error(CodecErrorKind::BadVarint));
    ++pos_;
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  // Unreachable: the last byte's bound keeps its continuation bit clear.
  return std::unexpected(error(CodecErrorKind::BadVarint));
}

CodecResult<std::uint32_t> BinaryReader::read_u32_varint() {
  auto value = read_varint(5, 0x0F);
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint32_t>(*value);
}

CodecResult<std::uint8_t> BinaryReader::read_u8() {
  if (pos_ >= input_.size()) return std::unexpected(error(CodecErrorKind::UnexpectedEnd));
  return input_[pos_++];
}

CodecResult<ClearableState> BinaryReader::read_clearable_tags() {
  auto outer = read_option_tag();
  if (!outer) return std::unexpected(outer.error());
  if (!*outer) return ClearableState::keep;
  auto inner = read_option_tag();
  if (!inner) return std::unexpected(inner.error());
  return *inner ? ClearableState::set : ClearableState::clear;
}

CodecResult<void> BinaryReader::read_raw(std::span<std::uint8_t> out) {
  if (remaining() < out.size()) return std::unexpected(error(CodecErrorKind::UnexpectedEnd));
  std::copy_n(input_.data() + pos_, out.size(), out.data());
  pos_ += out.size();
  return {};
}

CodecResult<std::string> BinaryReader::read_text() {
  auto length = read_u64();
  if (!length) return std::unexpected(length.error());
  if (*length > remaining()) return std::unexpected(error(CodecErrorKind::UnexpectedEnd));
  const auto bytes = input_.subspan(pos_, static_cast<std::size_t>(*length));
  // The cursor has passed the length but not the text, so the error points at the text's first
  // byte.
  if (!is_valid_utf8(bytes)) return std::unexpected(error(CodecErrorKind::BadUtf8));
  pos_ += bytes.size();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

CodecResult<Bytes> BinaryReader::read_byte_string() {
  auto length = read_u64();
  if (!length) return std::unexpected(length.error());
  if (*length > remaining()) return std::unexpected(error(CodecErrorKind::UnexpectedEnd));
  const auto bytes = input_.subspan(pos_, static_cast<std::size_t>(*length));
  pos_ += bytes.size();
  return Bytes(bytes.begin(), bytes.end());
}

// For 16-byte elements the cap is 1048576 / 16 = 65536. An element size of 0 counts as 1, which
// avoids a division by zero.
std::size_t BinaryReader::reserve_hint(std::uint64_t count, std::size_t element_size) const {
  if (count > remaining()) return 0;
  const std::size_t cap = kMaxReserveBytes / std::max<std::size_t>(element_size, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

}  // namespace velumi::app::store
