/*
 * Appends the multi-byte primitives to one buffer in call order. Nothing written marks a value's
 * type or field, so a reader has to ask for the same sequence.
 */
#include "app/store/binary_writer.h"

#include <bit>
#include <cstring>

namespace velumi::app::store {

// Seven bits go out per byte, lowest group first, with the high bit set while more follow: 300
// becomes AC 02, and 0 still takes one byte. A 64-bit value needs at most ten bytes, the scratch
// size.
void BinaryWriter::write_varint(std::uint64_t value) {
  // Formed in a scratch area first, so the buffer grows once per integer.
  std::uint8_t scratch[10];
  std::size_t n = 0;
  while (value >= 0x80) {
    scratch[n++] = static_cast<std::uint8_t>(value) | 0x80;
    value >>= 7;
  }
  scratch[n++] = static_cast<std::uint8_t>(value);
  out_.insert(out_.end(), scratch, scratch + n);
}

void BinaryWriter::write_f32(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const std::uint8_t le[4] = {
      static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
      static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  out_.insert(out_.end(), le, le + 4);
}

void BinaryWriter::write_text(std::string_view text) {
  write_varint(text.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  out_.insert(out_.end(), data, data + text.size());
}

void BinaryWriter::write_byte_string(std::span<const std::uint8_t> bytes) {
  write_varint(bytes.size());
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void BinaryWriter::write_clearable_tags(ClearableState state) {
  switch (state) {
    case ClearableState::keep: out_.push_back(0); break;
    case ClearableState::clear: out_.push_back(1); out_.push_back(0); break;
    case ClearableState::set: out_.push_back(1); out_.push_back(1); break;
  }
}

}  // namespace velumi::app::store
