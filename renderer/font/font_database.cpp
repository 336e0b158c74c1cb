#include "renderer/font/font_database.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fontconfig.h>
#include <fontconfig/fcfreetype.h>

#include <algorithm>
#include <string_view>
#include <tuple>

#include "base/fs/read_file.h"
#include "renderer/font/font.h"

namespace velumi::renderer {
namespace {

std::string pattern_string(FcPattern* pattern, const char* object, int n = 0) {
  FcChar8* value = nullptr;
  if (FcPatternGetString(pattern, object, n, &value) != FcResultMatch || !value) return {};
  return reinterpret_cast<const char*>(value);
}

std::uint16_t pattern_weight(FcPattern* pattern) {
  double weight = 0;
  if (FcPatternGetDouble(pattern, FC_WEIGHT, 0, &weight) != FcResultMatch) {
    // A variable font lists the range of its weight axis: take the regular
    // weight when the range holds it, else the nearer end.
    FcRange* range = nullptr;
    double begin = 0, end = 0;
    if (FcPatternGetRange(pattern, FC_WEIGHT, 0, &range) != FcResultMatch || !FcRangeGetDouble(range, &begin, &end))
      return 400;
    double regular = FcWeightFromOpenTypeDouble(400);
    weight = std::clamp(regular, begin, end);
  }
  double open_type = FcWeightToOpenTypeDouble(weight);
  if (open_type < 1) return 400;
  return static_cast<std::uint16_t>(std::clamp(open_type + 0.5, 1.0, 1000.0));
}

FontStyle pattern_style(FcPattern* pattern) {
  int slant = FC_SLANT_ROMAN;
  FcPatternGetInteger(pattern, FC_SLANT, 0, &slant);
  if (slant == FC_SLANT_ITALIC) return FontStyle::italic;
  if (slant == FC_SLANT_OBLIQUE) return FontStyle::oblique;
  return FontStyle::normal;
}

// Fills everything but the id and the source. False for what the renderer
// cannot use: bitmap-only formats, Type 1, named instances of a variable
// font (the font itself is listed once, at its own index).
bool read_pattern(FcPattern* pattern, FaceRecord& record) {
  std::string format = pattern_string(pattern, FC_FONTFORMAT);
  if (format != "TrueType" && format != "CFF") return false;
  int index = 0;
  FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
  if (index < 0 || (index >> 16) != 0) return false;
  record.index = static_cast<std::uint32_t>(index);
  for (int n = 0;; ++n) {
    std::string family = pattern_string(pattern, FC_FAMILY, n);
    if (family.empty()) break;
    record.families.push_back({std::move(family), pattern_string(pattern, FC_FAMILYLANG, n)});
  }
  record.post_script_name = pattern_string(pattern, FC_POSTSCRIPT_NAME);
  record.style = pattern_style(pattern);
  record.weight = pattern_weight(pattern);
  int spacing = FC_PROPORTIONAL;
  FcPatternGetInteger(pattern, FC_SPACING, 0, &spacing);
  record.monospaced = spacing == FC_MONO;
  FcBool variable = FcFalse;
  FcPatternGetBool(pattern, FC_VARIABLE, 0, &variable);
  record.variable = variable == FcTrue;
  return true;
}

// The faces of a font set, sorted by file and index.
std::vector<FaceRecord> records_of(FcFontSet* set) {
  std::vector<FaceRecord> records;
  for (int i = 0; set && i < set->nfont; ++i) {
    FaceRecord record;
    std::string file = pattern_string(set->fonts[i], FC_FILE);
    if (file.empty() || !read_pattern(set->fonts[i], record)) continue;
    record.source = std::filesystem::path(file);
    records.push_back(std::move(record));
  }
  std::sort(records.begin(), records.end(), [](const FaceRecord& a, const FaceRecord& b) {
    const auto& pa = std::get<std::filesystem::path>(a.source);
    const auto& pb = std::get<std::filesystem::path>(b.source);
    return std::tie(pa.native(), a.index) < std::tie(pb.native(), b.index);
  });
  // fontconfig may list one face twice (two folders naming one file).
  records.erase(std::unique(records.begin(), records.end(),
                            [](const FaceRecord& a, const FaceRecord& b) {
                              return std::get<std::filesystem::path>(a.source) ==
                                         std::get<std::filesystem::path>(b.source) &&
                                     a.index == b.index;
                            }),
                records.end());
  return records;
}

// The faces of the fonts `config` knows.
std::vector<FaceRecord> list_config_faces(FcConfig* config) {
  FcPattern* all = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_FAMILYLANG, FC_POSTSCRIPT_NAME, FC_SLANT,
                                          FC_WEIGHT, FC_SPACING, FC_FONTFORMAT, FC_VARIABLE, nullptr);
  FcFontSet* set = FcFontList(config, all, objects);
  std::vector<FaceRecord> records = records_of(set);
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(all);
  return records;
}

// The most faces taken from one file. Real collections hold a few dozen; a
// count read from the file is trusted no further, and every index stays
// below 65,536 (FreeType reads the higher bits as a named instance).
constexpr FT_Long kMaxFacesPerFile = 256;

// `bytes`, or for a collection ("ttcf") whose header claims more faces than
// are taken, a copy whose header claims only those: FreeType reads the
// collection's whole list of face offsets at every open, so each face
// beyond the bound would make every open of the others dearer.
SharedFontBytes bounded_collection(SharedFontBytes bytes, FT_Long count) {
  constexpr std::size_t kCountAt = 8;  // "ttcf", version, number of fonts (big-endian)
  if (count <= kMaxFacesPerFile || bytes->size() < kCountAt + 4) return bytes;
  const auto* head = reinterpret_cast<const char*>(bytes->data());
  if (std::string_view(head, 4) != "ttcf") return bytes;
  auto bounded = std::make_shared<FontBytes>(*bytes);
  for (std::size_t i = 0; i < 4; ++i)
    (*bounded)[kCountAt + i] = static_cast<std::byte>((kMaxFacesPerFile >> (8 * (3 - i))) & 0xFF);
  return bounded;
}

struct FreeTypeLibrary {
  FT_Library library = nullptr;
  FreeTypeLibrary() {
    if (FT_Init_FreeType(&library) != 0) library = nullptr;
  }
  ~FreeTypeLibrary() {
    if (library) FT_Done_FreeType(library);
  }
};

}  // namespace

std::string debug_text(FaceId id) { return fmt::format("FaceId({})", id.value); }

FontDatabase FontDatabase::over_folder(const std::filesystem::path& folder) {
  // Scanned directly, without a configuration: no cache is read or written,
  // and nothing of the system's or the user's fonts joins.
  FontDatabase database;
  FcFontSet* set = FcFontSetCreate();
  std::vector<std::string> pending{folder.string()};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    FcStrSet* subdirs = FcStrSetCreate();
    FcDirScan(set, subdirs, nullptr, nullptr, reinterpret_cast<const FcChar8*>(dir.c_str()), FcTrue);
    FcStrList* list = FcStrListCreate(subdirs);
    while (FcChar8* sub = FcStrListNext(list)) pending.emplace_back(reinterpret_cast<const char*>(sub));
    FcStrListDone(list);
    FcStrSetDestroy(subdirs);
  }
  database.add_records(records_of(set));
  FcFontSetDestroy(set);
  return database;
}

void FontDatabase::add_system_fonts() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return;
  add_records(list_config_faces(config));
  FcConfigDestroy(config);
}

void FontDatabase::add_records(std::vector<FaceRecord> records) {
  faces_.reserve(faces_.size() + records.size());
  for (FaceRecord& record : records) {
    record.id = FaceId{next_id_++};
    faces_.push_back(std::move(record));
  }
}

std::vector<FaceId> FontDatabase::add_font_data(SharedFontBytes bytes) {
  std::vector<FaceId> ids;
  if (!bytes || bytes->empty()) return ids;
  FreeTypeLibrary freetype;
  if (!freetype.library) return ids;
  FT_Face probe = nullptr;
  if (FT_New_Memory_Face(freetype.library, reinterpret_cast<const FT_Byte*>(bytes->data()),
                         static_cast<FT_Long>(bytes->size()), -1, &probe) != 0)
    return ids;
  const FT_Long claimed = probe->num_faces;
  FT_Done_Face(probe);
  const FT_Long count = std::min(claimed, kMaxFacesPerFile);
  bytes = bounded_collection(std::move(bytes), claimed);
  const auto* data = reinterpret_cast<const FT_Byte*>(bytes->data());
  const auto size = static_cast<FT_Long>(bytes->size());

  std::vector<FaceRecord> records;
  for (FT_Long index = 0; index < count; ++index) {
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(freetype.library, data, size, index, &face) != 0) continue;
    FcPattern* pattern = FcFreeTypeQueryFace(face, reinterpret_cast<const FcChar8*>(""), static_cast<unsigned>(index),
                                             nullptr);
    FaceRecord record;
    if (pattern && read_pattern(pattern, record)) {
      record.source = bytes;
      records.push_back(std::move(record));
    }
    if (pattern) FcPatternDestroy(pattern);
    FT_Done_Face(face);
  }
  for (std::size_t i = 0; i < records.size(); ++i) ids.push_back(FaceId{next_id_ + static_cast<std::uint32_t>(i)});
  add_records(std::move(records));
  return ids;
}

const FaceRecord* FontDatabase::face(FaceId id) const {
  // Ids are given out in order, so the record of id n sits at index n.
  if (id.value < faces_.size() && faces_[id.value].id == id) return &faces_[id.value];
  return nullptr;
}

Result<SharedFontBytes> FontDatabase::face_data(FaceId id) {
  const FaceRecord* record = face(id);
  if (!record) return fail("missing font face for id {}", debug_text(id));
  if (const auto* shared = std::get_if<SharedFontBytes>(&record->source)) return *shared;
  const auto& path = std::get<std::filesystem::path>(record->source);
  if (auto known = file_data_.find(path); known != file_data_.end()) return known->second;
  auto bytes = read_file(path);
  if (!bytes) return fail(std::move(bytes.error()));
  auto shared = std::make_shared<const FontBytes>(std::move(*bytes));
  file_data_.emplace(path, shared);
  return shared;
}

FontDatabase load_system_fonts() {
  FontDatabase database;
  database.add_system_fonts();
  return database;
}

}  // namespace velumi::renderer
