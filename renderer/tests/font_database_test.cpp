/*
 * Checks how fonts enter a FontDatabase, from a folder or from bytes in memory, and how a Font is
 * then loaded by id or by PostScript name. Adding data creates face records, and loading turns a
 * record into a Font that shares the cached bytes. Identical bytes, collections, junk data and
 * vanished files are covered, and so is what a loaded Font reports about its characters and units
 * per em. The fonts come from the test font folder, except for one installed emoji font whose test
 * is skipped when it is absent.
 */
#include "base/tests/missing_environment.h"
#include "renderer/font/font_database.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "renderer/font/font.h"
#include "renderer/font/font_loading.h"
#include "renderer/testing/test_fonts.h"

namespace velumi::renderer {
namespace {

// Compares names exactly, including case, and gives null when none matches. The pointer refers to
// a record of the database, so it must not be used after the database is gone.
const FaceRecord* by_postscript(const FontDatabase& db, std::string_view name) {
  for (const FaceRecord& face : db.face_records())
    if (face.post_script_name == name) return &face;
  return nullptr;
}

TEST(FontDatabase, ReadsFacesOfOneFolderSortedByFileAndIndex) {
  FontDatabase db = FontDatabase::over_folder(testing::test_fonts_dir());
  // Every file below the folder (the one with 0 units per em is refused), a collection's two faces.
  std::vector<std::string> order;
  for (const FaceRecord& face : db.face_records()) order.push_back(face.post_script_name);
  EXPECT_EQ(order, (std::vector<std::string>{"abc-Regular", "ArialMT", "BytesOnly", "CoverZero", "CoverOne",
                                             "CoverTwo", "HeavyTest-BoldItalic", "OpenSans-Regular", "PairOne",
                                             "PairTwo", "SegoeUISymbol", "Zilla-Regular"}))
      << "faces come in file path order, a collection's faces by index";
  // An id is the face's position in the record list. The missing-file case in LoadErrors relies on
  // this when it asks for FaceId 0.
  for (std::size_t i = 0; i < db.size(); ++i) EXPECT_EQ(db.face_records()[i].id.value, i);

  const FaceRecord* heavy = by_postscript(db, "HeavyTest-BoldItalic");
  ASSERT_NE(heavy, nullptr);
  EXPECT_EQ(heavy->weight, 700) << "fontconfig's weight is turned back into the OpenType weight class";
  EXPECT_EQ(heavy->style, FontStyle::italic);
  ASSERT_FALSE(heavy->families.empty());
  EXPECT_EQ(heavy->families.front().name, "Heavy Test");
  const FaceRecord* second = by_postscript(db, "PairTwo");
  ASSERT_NE(second, nullptr);
  // The index counts within the face's own file, unlike the id, which counts across the whole
  // database.
  EXPECT_EQ(second->index, 1u);
  EXPECT_EQ(by_postscript(db, "ArialMT")->weight, 400);
}

TEST(FontDatabase, SameBytesAddedOnceAndJunkRefused) {
  FontDatabase db;
  auto first = load_font_faces(db, testing::test_font_bytes("bytes/bytes_only.ttf"));
  ASSERT_TRUE(first) << first.error().to_string();
  // The bytes are read anew into a second buffer, so a match can only come from comparing contents
  // and not from the same address.
  auto again = load_font_faces(db, testing::test_font_bytes("bytes/bytes_only.ttf"));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(db.size(), 1u);
  EXPECT_EQ(first->id(), again->id());
  EXPECT_TRUE(first->same_load(*again)) << "a second load shares the first one's data and slot";
  EXPECT_EQ(first->face().post_script_name, "BytesOnly");

  // A repeated filler byte has no font header, so no face can be read from it. The checks below
  // make sure that the failed attempt adds neither a record nor cached data.
  FontBytes junk(4096, std::byte{0x5A});
  auto refused = load_font_faces(db, junk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "font data contained no valid faces");
  EXPECT_EQ(db.size(), 1u);
  EXPECT_EQ(db.data_cache().size(), 1u) << "a refused load leaves the data cache as it was";
}

TEST(FontDatabase, CollectionAddsEveryFace) {
  FontDatabase db;
  auto font = load_font_faces(db, testing::test_font_bytes("pair.ttc"));
  ASSERT_TRUE(font) << font.error().to_string();
  ASSERT_EQ(db.size(), 2u);
  EXPECT_EQ(font->face().post_script_name, "PairOne") << "the first face of the bytes is loaded";
  EXPECT_EQ(db.face_records()[1].post_script_name, "PairTwo");
  // Loading by name has to carry the face index along with the bytes. If it opened face 0 of the
  // shared data, the index and the coverage checked below would be those of the other face.
  auto second = load_face_by_postscript_name(db, "PairTwo");
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->index(), 1u);
  EXPECT_TRUE(second->covers(U'q'));
  EXPECT_FALSE(second->covers(U'p'));
  EXPECT_EQ(second->data().get(), font->data().get()) << "faces of one collection share its bytes";
}

// A collection of `count` faces that all are `font`: the header, its list
// of offsets, the font with its table offsets moved behind them, and zeros
// up to the size FreeType asks of a collection that long.
FontBytes collection_of_one_font(const FontBytes& font, std::uint32_t count) {
  // Writes the highest byte first, as font files require: 0x00010000 becomes 00 01 00 00. The four
  // bytes must already exist, since nothing is appended.
  auto put32 = [](FontBytes& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::byte>(value >> (8 * (3 - i)));
  };
  // Reads from the source font, not from the collection being built, so offsets already moved are
  // never moved twice.
  auto get = [&](std::size_t at, std::size_t length) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < length; ++i) value = value << 8 | std::to_integer<std::uint32_t>(font[at + i]);
    return value;
  };
  // The fixed part takes 12 bytes and each list entry 4, so three faces give a header of 24 bytes,
  // and the font starts at byte 24.
  const std::size_t header = 12 + 4 * std::size_t{count};
  FontBytes bytes(header);
  put32(bytes, 0, 0x74746366);  // "ttcf"
  put32(bytes, 4, 0x00010000);
  put32(bytes, 8, count);
  // All entries point at the one copy of the font, which keeps a million faces down to a list of 4
  // MiB and a single font.
  for (std::uint32_t i = 0; i < count; ++i) put32(bytes, 12 + 4 * std::size_t{i}, static_cast<std::uint32_t>(header));
  bytes.insert(bytes.end(), font.begin(), font.end());
  // Table records take 16 bytes each, start 12 bytes into the font and hold their offset at byte
  // 8. In a collection these offsets count from the start of the file, so each grows by the
  // header's length. Left as they were, they would point into the list or at the wrong table.
  for (std::uint32_t table = 0; table < get(4, 2); ++table) {
    const std::size_t record = header + 12 + 16 * std::size_t{table};
    put32(bytes, record + 8, get(record - header + 8, 4) + static_cast<std::uint32_t>(header));
  }
  // Taking the maximum means that a small collection is never cut: three faces ask for just 120
  // bytes. A count of 1 << 20 pads the data to 40 MiB.
  bytes.resize(std::max(bytes.size(), 40 * std::size_t{count}));
  return bytes;
}

// A collection claiming a million faces gives the first 256, in a fraction
// of a second: opening every face it claims, each open reading the whole
// list of offsets, would take hours (the test's timeout stops it).
TEST(FontDatabase, ACollectionGivesAtMostItsFirstFacesAtACostInProportionToItsSize) {
  const FontBytes font = testing::test_font_bytes("bytes/bytes_only.ttf");
  FontDatabase db;
  const std::vector<FaceId> ids =
      db.add_font_data(std::make_shared<const FontBytes>(collection_of_one_font(font, 1u << 20)));
  ASSERT_EQ(ids.size(), 256u);
  for (std::uint32_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(db.face(ids[i])->index, i);
    EXPECT_EQ(db.face(ids[i])->post_script_name, "BytesOnly");
  }
  // The last id stands for index 255. Loading it shows that a face at the end of the accepted
  // range can be opened and not merely listed.
  auto last = load_face(db, ids.back());
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_TRUE(last->covers(U'b'));

  // Below the limit the claimed number of faces is kept as it is.
  const std::vector<FaceId> few = db.add_font_data(std::make_shared<const FontBytes>(collection_of_one_font(font, 3)));
  EXPECT_EQ(few.size(), 3u);
}

TEST(FontDatabase, LoadErrors) {
  FontDatabase db = FontDatabase::over_folder(testing::test_fonts_dir());
  struct Case {
    Result<Font> result;
    std::string message;
  } cases[] = {
      {load_face(db, FaceId{999}), "missing font face for id FaceId(999)"},
      {load_face_by_postscript_name(db, "arialmt"), "no font found for PostScript name: arialmt"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().to_string(), c.message);
  }
  auto arial = load_face_by_postscript_name(db, "ArialMT");
  ASSERT_TRUE(arial) << arial.error().to_string();
  auto cached = load_face(db, arial->id());
  EXPECT_TRUE(cached->same_load(*arial));

  // A face whose file is gone.
  const std::filesystem::path copy = testing::test_fonts_dir() / "gone" / "gone.ttf";
  // The order matters here: the database must scan the copy while it exists, so that it has a
  // record, and the file must go before the first load, so that the bytes cannot be read. The
  // folder has to be removed in any case, as a copy left below the test fonts would add a face to
  // the list that the first test expects.
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(testing::test_fonts_dir() / "zilla.ttf", copy,
                             std::filesystem::copy_options::overwrite_existing);
  FontDatabase with_gone = FontDatabase::over_folder(copy.parent_path());
  std::filesystem::remove_all(copy.parent_path());
  auto missing = load_face(with_gone, FaceId{0});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to load font data for FaceId(0)");
}

TEST(Font, CoverageAndUnitsPerEm) {
  FontDatabase db = FontDatabase::over_folder(testing::test_fonts_dir());
  auto arial = load_face_by_postscript_name(db, "ArialMT");
  ASSERT_TRUE(arial);
  EXPECT_TRUE(arial->covers(U'A'));
  EXPECT_FALSE(arial->covers(U'\u00E9'));
  EXPECT_FALSE(arial->covers(U' ')) << "the test font maps no space";
  ASSERT_NE(arial->coverage(), nullptr);
  // 94 is the number of printable ASCII characters from ! to ~, which agrees with the missing
  // space.
  EXPECT_EQ(arial->coverage()->size(), 94u);
  EXPECT_EQ(arial->units_per_em().value(), 2048);

  // 0 units per em would scale every position to infinity: the font is refused.
  auto zero = load_font_faces(db, testing::test_font_bytes("bytes/zero_upem.ttf"));
  // Both outcomes are accepted: the load may refuse the font, or units_per_em must report the
  // error.
  if (zero) {
    auto upem = zero->units_per_em();
    ASSERT_FALSE(upem);
    EXPECT_EQ(upem.error().to_string(), "font `ZeroEm` declares 0 units per em");
  }
  // Building the Font directly goes around the database and whatever it refuses, so the check
  // inside Font itself is reached.
  FaceRecord record;
  record.post_script_name = "ZeroEm";
  Font direct(record, std::make_shared<const FontBytes>(testing::test_font_bytes("bytes/zero_upem.ttf")));
  EXPECT_FALSE(direct.units_per_em());
}

TEST(Font, BitmapOnlyEmojiFontCoversNothing) {
  // Noto Color Emoji has bitmap strikes of one size only: it cannot be set
  // at 40 px, so the fallback walk passes over it.
  const std::filesystem::path emoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
  if (!std::filesystem::exists(emoji)) VELUMI_SKIP_MISSING_ENVIRONMENT() << "fonts-noto-color-emoji is not installed";
  FontDatabase db;
  auto font = load_font_faces(db, testing::read_font_file(emoji));
  // The load succeeds although nothing can be drawn from the font. Absent coverage shows as a null
  // pointer, and covers must answer false for it rather than read through it.
  ASSERT_TRUE(font) << font.error().to_string();
  EXPECT_FALSE(font->covers(U'\U0001F600'));
  EXPECT_EQ(font->coverage(), nullptr);
}

}  // namespace
}  // namespace velumi::renderer
