/*
 * Builds what a loaded face needs on first use: the set of characters it has glyphs for, a
 * HarfBuzz face and the units per em. Copies of a Font point to one Slot, whose two once-flags let
 * the first caller build while others wait; after that the results are only read. The coverage
 * goes through a FreeTypeFace opened for that one build, while the units per em come from the
 * HarfBuzz face's tables, so shaping needs no FreeType.
 */
#include "renderer/font/font.h"

#include <hb.h>

#include <mutex>

#include "renderer/font/freetype_face.h"

namespace velumi::renderer {
namespace {

// The pixel size the coverage build sets, as the glyph rasteriser's loader
// does: a face with only bitmap strikes of other sizes refuses it.
constexpr FT_UInt kCoveragePixelSize = 40;

std::string face_name(const FaceRecord& record) {
  if (!record.post_script_name.empty()) return record.post_script_name;
  if (!record.families.empty()) return record.families.front().name;
  return debug_text(record.id);
}

// Gives null when the face does not open, has no Unicode character map or refuses the pixel size.
std::unique_ptr<CharCoverage> build_coverage(const Font& font) {
  auto face = FreeTypeFace::open(font);
  if (!face) return nullptr;
  if (FT_Select_Charmap(face->get(), FT_ENCODING_UNICODE) != 0) return nullptr;
  if (FT_Set_Pixel_Sizes(face->get(), 0, kCoveragePixelSize) != 0) return nullptr;
  auto coverage = std::make_unique<CharCoverage>();
  FT_UInt glyph = 0;
  // The loop ends on glyph 0, which FreeType reports once the map is exhausted; the character code
  // cannot serve, since 0 is a valid code.
  for (FT_ULong c = FT_Get_First_Char(face->get(), &glyph); glyph != 0; c = FT_Get_Next_Char(face->get(), c, &glyph)) {
    // Keeps the page index at 0x10F or below, so a damaged map with huge codes cannot swell the
    // page list.
    if (c <= 0x10FFFF) coverage->insert(static_cast<char32_t>(c));
  }
  return coverage;
}

Result<std::uint16_t> read_units_per_em(hb_face_t* face, const FaceRecord& record) {
  // HarfBuzz hands back an empty blob for an absent table, so length 0 means missing. The
  // reference must be dropped on every path, hence one result and no early return.
  hb_blob_t* head = hb_face_reference_table(face, HB_TAG('h', 'e', 'a', 'd'));
  unsigned int length = 0;
  const char* data = hb_blob_get_data(head, &length);
  Result<std::uint16_t> result = fail("font `{}` has no `head` table", face_name(record));
  if (length > 0 && length < 54) {
    result = fail("failed to read the `head` table of font `{}`: table is {} bytes long", face_name(record), length);
  } else if (length >= 54) {
    // A big-endian pair: 0x03 0xE8 gives 1000. Without the unsigned casts a signed char such as
    // 0xE8 would smear ones over the high byte.
    const auto upem = static_cast<std::uint16_t>((static_cast<std::uint8_t>(data[18]) << 8) |
                                                 static_cast<std::uint8_t>(data[19]));
    if (upem == 0)
      result = fail("font `{}` declares 0 units per em", face_name(record));
    else
      result = upem;
  }
  hb_blob_destroy(head);
  return result;
}

}  // namespace

// U+3042 goes to page 3, word 1, bit 2. Pages are allocated, zeroed, only when a character falls
// in them.
void CharCoverage::insert(char32_t c) {
  const std::size_t page = c >> 12;
  if (page >= pages_.size()) pages_.resize(page + 1);
  if (!pages_[page]) pages_[page] = std::make_unique<std::uint64_t[]>(64);
  std::uint64_t& word = pages_[page][(c >> 6) & 63];
  const std::uint64_t bit = std::uint64_t{1} << (c & 63);
  // Tested before the bit is set, so a repeated character is counted once.
  if (!(word & bit)) ++count_;
  word |= bit;
}

struct Font::Slot {
  std::once_flag coverage_once;
  std::unique_ptr<CharCoverage> coverage;
  std::once_flag shaping_once;
  hb_face_t* shaping_face = nullptr;
  Result<std::uint16_t> units_per_em = 0;

  ~Slot() {
    if (shaping_face) hb_face_destroy(shaping_face);
  }
};

Font::Font(FaceRecord record, SharedFontBytes data)
    : record_(std::make_shared<const FaceRecord>(std::move(record))),
      data_(std::move(data)),
      slot_(std::make_shared<Slot>()),
      weight_(record_->weight) {}

const CharCoverage* Font::coverage() const {
  // A face that cannot give a coverage gives none on every try: the bytes
  // never change, so the failed build is kept rather than repeated per character.
  std::call_once(slot_->coverage_once, [&] { slot_->coverage = build_coverage(*this); });
  return slot_->coverage.get();
}

bool Font::covers(char32_t c) const {
  const CharCoverage* set = coverage();
  return set && set->contains(c);
}

hb_face_t* Font::shaping_face() const {
  std::call_once(slot_->shaping_once, [&] {
    // The blob gets its own hold on the bytes, released by the callback below, so they live as
    // long as HarfBuzz uses them.
    auto* keep = new SharedFontBytes(data_);
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(data_->data()),
                                     static_cast<unsigned int>(data_->size()), HB_MEMORY_MODE_READONLY, keep,
                                     [](void* user) { delete static_cast<SharedFontBytes*>(user); });
    slot_->shaping_face = hb_face_create(blob, record_->index);
    // The face took its own reference to the blob; this drops ours.
    hb_blob_destroy(blob);
    hb_face_make_immutable(slot_->shaping_face);
    slot_->units_per_em = read_units_per_em(slot_->shaping_face, *record_);
  });
  return slot_->shaping_face;
}

Result<std::uint16_t> Font::units_per_em() const {
  // Called for its side effect: the same once-block fills in the units per em, or the error that
  // every later call returns.
  shaping_face();
  return slot_->units_per_em;
}

Result<FreeTypeFace> FreeTypeFace::open(const Font& font) {
  FreeTypeFace out;
  out.data_ = font.data();
  if (FT_Init_FreeType(&out.library_) != 0) {
    out.library_ = nullptr;
    return fail("failed to open font face `{}`: failed to start FreeType", face_name(font.face()));
  }
  const FT_Error error =
      FT_New_Memory_Face(out.library_, reinterpret_cast<const FT_Byte*>(out.data_->data()),
                         static_cast<FT_Long>(out.data_->size()), static_cast<FT_Long>(font.index()), &out.face_);
  if (error != 0) {
    // With the handle null, the destructor of `out` frees only the library.
    out.face_ = nullptr;
    const char* text = FT_Error_String(error);
    return fail("failed to open font face `{}`: {}", face_name(font.face()),
                text ? text : fmt::format("FreeType error {}", error));
  }
  return out;
}

FreeTypeFace::FreeTypeFace(FreeTypeFace&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)),
      face_(std::exchange(other.face_, nullptr)),
      data_(std::move(other.data_)) {}

FreeTypeFace& FreeTypeFace::operator=(FreeTypeFace&& other) noexcept {
  if (this != &other) {
    // The old face must go before its bytes are replaced below, because FreeType reads them in
    // place.
    reset();
    library_ = std::exchange(other.library_, nullptr);
    face_ = std::exchange(other.face_, nullptr);
    data_ = std::move(other.data_);
  }
  return *this;
}

FreeTypeFace::~FreeTypeFace() { reset(); }

void FreeTypeFace::reset() {
  // Face before library: closing the library destroys the faces it still owns, and this handle
  // would then dangle.
  if (face_) FT_Done_Face(face_);
  if (library_) FT_Done_FreeType(library_);
  face_ = nullptr;
  library_ = nullptr;
}

}  // namespace velumi::renderer
