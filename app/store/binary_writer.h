#pragma once
// Appends values to one growable buffer in the positional binary form of
// "scene.bin" and the log frames: shortest variable-length integers, single
// bytes for booleans and tags, little-endian IEEE floats with their exact
// bits, length-prefixed texts and byte strings. Records are written by the
// scene codec on top of these primitives, member by member.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velumi::app::store {

using Bytes = std::vector<std::uint8_t>;

// What a clearable patch member does: leave the member alone (00), empty it
// (01 00), or set it (01 01 value).
enum class ClearableState : std::uint8_t { keep, clear, set };

class BinaryWriter {
 public:
  BinaryWriter() = default;

  // Room for `bytes` more without growing (an estimate spares the copies of
  // repeated growth when a large snapshot is written).
  void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

  void write_varint(std::uint64_t value);
  void write_bool(bool value) { out_.push_back(value ? 1 : 0); }
  void write_u8(std::uint8_t value) { out_.push_back(value); }
  void write_f32(float value);
  void write_text(std::string_view text);
  void write_byte_string(std::span<const std::uint8_t> bytes);
  void write_option_tag(bool present) { out_.push_back(present ? 1 : 0); }
  // The one or two tag bytes of a clearable member; the value follows only
  // for `set`.
  void write_clearable_tags(ClearableState state);

  // An optional value: its tag, then the value through `write` when present.
  template <class T, class WriteValue>
  void write_optional(const std::optional<T>& value, WriteValue&& write) {
    write_option_tag(value.has_value());
    if (value) write(*value);
  }

  std::size_t size() const { return out_.size(); }
  const Bytes& bytes() const { return out_; }
  Bytes take() && { return std::move(out_); }

 private:
  Bytes out_;
};

}  // namespace velumi::app::store
