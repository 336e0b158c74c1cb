#pragma once
// The Google Fonts catalogue the program carries and the cache of the font
// files downloaded from the collection's repository.
//
// Cache layout: <data root>/fonts/google/<family key>/<file name>, where the
// family key is the family lower-cased without spaces ("abhayalibre") and
// the file name is the variant's `filename` from the catalogue. Several
// variants of a variable font share one file. Files are written under a
// temporary name and renamed into place, so a file in the cache is always
// whole.
//
// A variant is named by its spec: the family, ":", the weight, and "i" for
// italic ("Bangers:700i").

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/cancellation_token.h"
#include "core/font/google_font_catalog.h"

namespace velumi::runtime {
class HttpClient;
}

namespace velumi::app {

inline constexpr std::string_view kGoogleFontsLogTarget = "velumi_app::google_fonts";
// A downloaded font file larger than this is refused while it arrives.
inline constexpr std::size_t kMaxFontFileBytes = std::size_t{32} << 20;

struct FontVariantSpec {
  std::string family;
  std::uint16_t weight = 400;
  std::string style = "normal";  // "normal" or "italic"
  bool operator==(const FontVariantSpec&) const = default;
};

// Never fails: no colon → (spec, 400, "normal"); the weight is the digits
// after the first colon (none, or above 65535 → 400); "italic" when an "i"
// follows the colon anywhere.
FontVariantSpec parse_font_variant_spec(std::string_view spec);
// "Family:700" or "Family:700i".
std::string font_variant_spec(std::string_view family, const core::GoogleFontVariant& variant);
// Full Unicode lower-casing, then every U+0020 removed.
std::string normalize_family_name(std::string_view family);

struct GoogleFontsOptions {
  // The catalogue document; the embedded one when empty.
  std::string_view catalog_json;
  // The origin of the collection's raw files; `service_endpoints().font_files` when empty.
  std::string font_files_origin;
};

class GoogleFontsService {
 public:
  // Parses the catalogue ("failed to parse Google Fonts catalog"), creates
  // the cache folder ("failed to create Google Fonts cache dir") and lists
  // the files already in it.
  static Result<std::shared_ptr<GoogleFontsService>> create(const std::filesystem::path& data_root,
                                                            GoogleFontsOptions options = {});

  const std::vector<core::GoogleFontEntry>& catalog() const { return catalog_; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }

  // The catalogue entry of `family`, byte for byte.
  const core::GoogleFontEntry* find_family(std::string_view family) const;
  // <cache>/<family key>/<variant file>.
  std::filesystem::path cached_path(std::string_view family, const core::GoogleFontVariant& variant) const;

  // Whether the variant's file is in the cache (asks the file system).
  bool is_cached(std::string_view family, const core::GoogleFontVariant& variant) const;
  // The cached file's bytes; nothing when the catalogue lacks the family,
  // weight or style or the file is not downloaded; "failed to read cached
  // font" when it is there but cannot be read.
  Result<std::optional<std::vector<std::byte>>> read_cached_font(std::string_view family, std::uint16_t weight,
                                                                 std::string_view style) const;

  // Downloads the variant's file into the cache unless it is there, trying
  // the licence folders "ofl", "apache", "ufl" in turn, and returns its
  // path. A variant the family lacks falls back to its 400 normal variant,
  // then to its first. Errors: "font family not found in catalog: {family}",
  // "font has no variants", the last folder's failure ("Font file {file} not
  // found in {licence}", "CDN returned 503 Service Unavailable", the
  // client's error), "failed to read font bytes: …", a file-system error.
  // The body is read up to `kMaxFontFileBytes` and must open as a font face
  // before it is renamed into the cache; otherwise "failed to read font
  // bytes: …" and nothing is kept. Cancelling `cancel` (whoever asked has
  // gone) ends the download at once.
  Result<std::filesystem::path> fetch_font(const runtime::HttpClient& client, std::string_view family,
                                           std::uint16_t weight, std::string_view style,
                                           const sync::CancellationToken& cancel = {});

  // Family → cached file paths (one per cached variant at start-up; a
  // download adds its path once).
  std::map<std::string, std::vector<std::filesystem::path>> cached_files() const;

 private:
  GoogleFontsService() = default;
  void register_file(const std::string& family, const std::filesystem::path& path);

  std::vector<core::GoogleFontEntry> catalog_;
  std::filesystem::path cache_dir_;
  std::string font_files_origin_;
  mutable std::mutex cached_files_mutex_;
  std::map<std::string, std::vector<std::filesystem::path>> cached_files_;
};

}  // namespace velumi::app
