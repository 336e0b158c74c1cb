#pragma once
// One loaded font face. Cheap to copy: copies share the record, the file's
// bytes and one slot of things built once per face on first use and then
// only read, from any thread:
//   - the character coverage (`covers`): the characters the face's Unicode
//     character map gives a glyph; a face that refuses to be set at 40 px
//     (a bitmap-only colour emoji font) covers nothing;
//   - the shaping engine's face and the units per em of the `head` table.
// A FreeType face is never shared between threads: whoever draws opens its
// own (`FreeTypeFace::open`, freetype_face.h) over the shared bytes.

#include <cstdint>
#include <memory>
#include <span>

#include "base/error/error.h"
#include "renderer/font/face_record.h"

struct hb_face_t;

namespace velumi::renderer {

// A set of code points, in pages of 4,096 bits.
class CharCoverage {
 public:
  void insert(char32_t c);
  bool contains(char32_t c) const {
    const std::size_t page = c >> 12;
    if (page >= pages_.size() || !pages_[page]) return false;
    return (pages_[page][(c >> 6) & 63] >> (c & 63)) & 1u;
  }
  std::size_t size() const { return count_; }

 private:
  std::vector<std::unique_ptr<std::uint64_t[]>> pages_;
  std::size_t count_ = 0;
};

class Font {
 public:
  Font(FaceRecord record, SharedFontBytes data);

  const FaceRecord& face() const { return *record_; }
  FaceId id() const { return record_->id; }
  const SharedFontBytes& data() const { return data_; }
  std::span<const std::byte> bytes() const { return *data_; }
  std::uint32_t index() const { return record_->index; }
  // The face's weight class (400 regular, 700 bold).
  std::uint16_t weight() const { return weight_; }

  // Whether the face's character map gives `c` a glyph other than glyph 0.
  // The coverage is built on first use; when it cannot be built the font
  // covers nothing for this call and the next call tries again.
  bool covers(char32_t c) const;
  // The built coverage, or null when it cannot be built.
  const CharCoverage* coverage() const;

  // The shaping engine's face over the shared bytes (never null; built once).
  hb_face_t* shaping_face() const;
  // Units per em from the `head` table (read once): an error when the table
  // is missing or short, or declares 0 units per em.
  Result<std::uint16_t> units_per_em() const;

  // Whether two fonts are copies of one load.
  bool same_load(const Font& other) const { return slot_ == other.slot_; }

  struct Slot;

 private:
  std::shared_ptr<const FaceRecord> record_;
  SharedFontBytes data_;
  std::shared_ptr<Slot> slot_;
  std::uint16_t weight_ = 400;
};

}  // namespace velumi::renderer
