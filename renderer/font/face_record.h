#pragma once
// The record the font database keeps of one face: where its bytes are, its
// index in the file, its names, style and weight.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velumi::renderer {

// The whole file of a face, shared read-only by every copy of a `Font`.
using FontBytes = std::vector<std::byte>;
using SharedFontBytes = std::shared_ptr<const FontBytes>;

struct FaceId {
  std::uint32_t value = 0;
  auto operator<=>(const FaceId&) const = default;
};

// "FaceId(7)": the form errors and logs show.
std::string debug_text(FaceId id);

enum class FontStyle : std::uint8_t { normal, italic, oblique };

struct FamilyName {
  std::string name;
  std::string language;  // "en", "ja", … as the font declares it; may be empty
  bool operator==(const FamilyName&) const = default;
};

struct FaceRecord {
  FaceId id;
  // A file on disk, or bytes added at run time.
  std::variant<std::filesystem::path, SharedFontBytes> source;
  std::uint32_t index = 0;  // face index within the file
  std::vector<FamilyName> families;
  std::string post_script_name;  // may be empty
  FontStyle style = FontStyle::normal;
  std::uint16_t weight = 400;  // OpenType weight class
  bool monospaced = false;
  bool variable = false;
};

struct FaceIdHash {
  std::size_t operator()(FaceId id) const noexcept { return std::hash<std::uint32_t>()(id.value); }
};

}  // namespace velumi::renderer
