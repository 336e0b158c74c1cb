#pragma once
// The byte form of "scene.bin" (`SceneFile`) and of one "history.log" frame
// body (`LogFrame`): every record written as its members in declaration
// order, with no names, counts of members, tags or padding. Files written by
// one build must be read by every other: the order of members and variants
// here is the stored format.
//
// Decoders read from the start of the bytes and ignore whatever follows the
// record. Nested batches are followed `kMaxBatchDepth` deep; the encoder
// refuses deeper ones, so that nothing is ever written that cannot be read
// back, and so that a crafted log cannot overflow the stack. In the same way
// both keep what a record decodes to within a budget derived from its length
// (decoded_size.h), so that a small crafted frame cannot take gigabytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "app/store/binary_writer.h"
#include "app/store/codec_error.h"
#include "core/op/op.h"
#include "core/scene/scene.h"

namespace velumi::app::store {

inline constexpr std::size_t kMaxBatchDepth = 128;

struct SceneFile {
  std::uint64_t seq = 0;
  core::Scene scene;
};

struct LogFrame {
  std::uint64_t seq = 0;
  core::Op op;
};

// Fails with FormatFailed for a date outside the years 0 to 9999 (its text
// could not be read back) or batches nested deeper than `kMaxBatchDepth`,
// and with TooLarge for a record that would decode past its budget.
CodecResult<Bytes> encode_scene_file(std::uint64_t seq, const core::Scene& scene);
CodecResult<SceneFile> decode_scene_file(std::span<const std::uint8_t> bytes);

CodecResult<Bytes> encode_log_frame(std::uint64_t seq, const core::Op& op);
CodecResult<LogFrame> decode_log_frame(std::span<const std::uint8_t> bytes);

}  // namespace velumi::app::store
