#pragma once
// The application's one registry of fonts: the font database (installed
// faces and the Google Fonts files loaded since start), the symbol and emoji
// faces every text block may fall back to character by character, and the
// Google Fonts service. Built once at start-up; its members never change,
// the database only grows.
//
// Users: the page renderer (resolves and loads one font per block under the
// database lock, then works on its own `Font` copy), the font list, and the
// PSD export's choice of a PostScript name.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/google_fonts/google_fonts_service.h"
#include "base/error/error.h"
#include "core/font/font_face_info.h"
#include "renderer/font/font.h"
#include "renderer/font/font_database.h"

namespace velumi::app {

inline constexpr std::string_view kRendererLogTarget = "velumi_app::renderer";

// The fallback families, in the order the shaping fallback walks them.
inline constexpr std::string_view kFallbackFamilies[] = {
    "Segoe UI Symbol", "Segoe UI Emoji",    "Noto Sans Symbols", "Noto Sans Symbols2", "Noto Color Emoji",
    "Apple Color Emoji", "Apple Symbols", "Symbola",           "Arial Unicode MS",
};

struct FontBookOptions {
  // Only the fonts of this folder instead of the installed ones (tests).
  std::optional<std::filesystem::path> font_folder;
  // Where the Google Fonts cache lives; `resolve_data_root()` when absent.
  std::optional<std::filesystem::path> data_root;
  GoogleFontsOptions google;
};

// The database held under the font book's lock.
class LockedFontDatabase {
 public:
  renderer::FontDatabase& operator*() const { return *database_; }
  renderer::FontDatabase* operator->() const { return database_; }
  ~LockedFontDatabase();
  LockedFontDatabase(LockedFontDatabase&&) = default;

 private:
  friend class FontBook;
  LockedFontDatabase(std::unique_lock<std::mutex> lock, renderer::FontDatabase* database, bool* poisoned);

  std::unique_lock<std::mutex> lock_;
  renderer::FontDatabase* database_;
  bool* poisoned_;
  int exceptions_ = 0;
};

class FontBook {
 public:
  // A book with no faces, no fallbacks and no Google Fonts service.
  FontBook();
  // The installed fonts (or `font_folder`'s), the fallback faces found among
  // them, and the Google Fonts service on the data root. Fails only through
  // the service: "failed to initialize Google Fonts service".
  static Result<std::shared_ptr<FontBook>> create(FontBookOptions options = {});

  // The database under its lock. An exception that escaped while a user
  // held it leaves the database suspect: every later lock fails with
  // "failed to lock fontbook".
  Result<LockedFontDatabase> lock_database() const;

  const std::vector<renderer::Font>& fallback_fonts() const { return fallback_fonts_; }
  // Null in an empty book.
  const std::shared_ptr<GoogleFontsService>& google_fonts() const { return google_fonts_; }

  // Every face with a PostScript name and every catalogue variant, sorted by
  // family, PostScript name (or variant spec), source, category, cached.
  Result<std::vector<core::FontFaceInfo>> list_fonts() const;

  // The PostScript name (or Google Fonts variant spec) a PSD text layer
  // names for these families; the script's default families when there are
  // none and a text is given; "ArialMT" when nothing resolves.
  Result<std::string> resolve_postscript_name(std::span<const std::string> families,
                                              std::optional<std::string_view> text) const;

 private:
  std::vector<renderer::Font> fallback_fonts_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<renderer::FontDatabase> database_ = std::make_shared<renderer::FontDatabase>();
  std::shared_ptr<bool> poisoned_ = std::make_shared<bool>(false);
  std::shared_ptr<GoogleFontsService> google_fonts_;
};

// The PostScript name of the first face whose PostScript name or one of
// whose family names equals `name` (trimmed, lower-cased both sides);
// nothing when none does or that face has no PostScript name. A Windows
// family with no face tries its Linux stand-in ("Microsoft YaHei" →
// "Noto Sans CJK SC", …; renderer/font/family_aliases.h).
std::optional<std::string> postscript_name_for_family(std::span<const renderer::FaceRecord> faces,
                                                      std::string_view name);

// The fonts of `families` found in `faces`, in order; families not
// installed and load errors are skipped.
std::vector<renderer::Font> resolve_fallback_fonts(std::span<const std::string_view> families,
                                                   std::span<const renderer::FaceRecord> faces,
                                                   renderer::FontDatabase& database);

}  // namespace velumi::app
