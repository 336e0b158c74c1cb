#pragma once
// The font database: a record of every face the program can load, read from
// the operating system's fonts through fontconfig (or, for tests, from one
// folder through a private fontconfig configuration) and from font bytes
// added at run time. Faces keep the order in which they were added; the
// system's faces come sorted by file path and face index, so the order is
// the same on every start.
//
// A face is loaded into a `Font` once (`load_face`, font_loading.h); the two
// caches that make that true live here, beside the records.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/hash/blake3.h"
#include "renderer/font/face_record.h"
#include "renderer/font/font.h"

namespace velumi::renderer {

class FontDatabase {
 public:
  // The faces of every scalable font file in `folder` and below, scanned
  // by fontconfig without any configuration (no system fonts, no cache).
  static FontDatabase over_folder(const std::filesystem::path& folder);

  // Adds the installed fonts as fontconfig lists them (system and user font
  // folders), sorted by file and face index.
  void add_system_fonts();
  // Adds every face found in `bytes` (all faces of a collection, at most
  // the first 256) as one shared in-memory source; returns their ids, none
  // when the bytes hold no font.
  std::vector<FaceId> add_font_data(SharedFontBytes bytes);

  // Copies of all face records, in database order.
  std::vector<FaceRecord> faces() const { return faces_; }
  const std::vector<FaceRecord>& face_records() const { return faces_; }
  const FaceRecord* face(FaceId id) const;
  std::size_t size() const { return faces_.size(); }

  // The whole file of a face: the shared bytes of a memory source, or the
  // file read (once per path; later calls share the same bytes).
  Result<SharedFontBytes> face_data(FaceId id);

  // Face id → loaded font; a face is loaded once.
  std::unordered_map<FaceId, Font, FaceIdHash>& face_cache() { return face_cache_; }
  // BLAKE3 of added bytes → first face id added from them.
  std::map<Blake3Digest, FaceId>& data_cache() { return data_cache_; }

 private:
  void add_records(std::vector<FaceRecord> records);

  std::vector<FaceRecord> faces_;
  std::unordered_map<FaceId, Font, FaceIdHash> face_cache_;
  std::map<Blake3Digest, FaceId> data_cache_;
  std::map<std::filesystem::path, SharedFontBytes> file_data_;
  std::uint32_t next_id_ = 0;
};

// The operating system's fonts, both caches empty.
FontDatabase load_system_fonts();

}  // namespace velumi::renderer
