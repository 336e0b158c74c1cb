/*
 * Lists fonts and resolves font names over a mutex-guarded database of installed faces and the
 * Google Fonts service. `FontBook::create` sets up both and loads the fallback fonts; afterwards
 * `list_fonts` and `resolve_postscript_name` reach the database through `lock_database`, whose
 * `LockedFontDatabase` keeps the mutex for as long as it lives. If an exception destroys such a
 * holder, a flag is set and later locks fail. Fallback loading and name resolving share the lookup
 * in `postscript_name_for_family`.
 */
#include "app/renderer/font_book.h"

#include <algorithm>
#include <exception>
#include <tuple>

#include "base/log/log.h"
#include "base/text/unicode_trim.h"
#include "renderer/font/family_aliases.h"
#include "renderer/font/font_loading.h"
#include "renderer/script/script_scan.h"
#include "renderer/text/unicode_case.h"
#include "runtime/data_root.h"

namespace velumi::app {
namespace {

constexpr std::string_view kLastResort = "ArialMT";

// Tells a face that matched but has no PostScript name from no match at all; only the latter lets
// the caller try an alias.
struct FamilyMatch {
  bool found = false;
  std::optional<std::string> post_script_name;
};

// `key` must already be lower-cased, as only the face's names are folded here. The first matching
// face in the given order wins, whatever its weight or style.
FamilyMatch find_family_key(std::span<const renderer::FaceRecord> faces, std::string_view key) {
  for (const renderer::FaceRecord& face : faces) {
    bool match = renderer::to_lower_full(face.post_script_name) == key;
    for (std::size_t i = 0; !match && i < face.families.size(); ++i)
      match = renderer::to_lower_full(face.families[i].name) == key;
    if (!match) continue;
    if (face.post_script_name.empty()) return {true, std::nullopt};
    return {true, face.post_script_name};
  }
  return {};
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
  return out + "]";
}

}  // namespace

// The count of exceptions in flight is noted at the start, so that a lock taken during unwinding
// is not mistaken for one that failed: it starts at 1, say, and still finds 1 at its end.
LockedFontDatabase::LockedFontDatabase(std::unique_lock<std::mutex> lock, renderer::FontDatabase* database,
                                       bool* poisoned)
    : lock_(std::move(lock)), database_(database), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}

// The flag is written in the destructor's body, before the member `lock_` releases the mutex. A
// holder whose lock was moved away owns nothing and leaves the flag alone.
LockedFontDatabase::~LockedFontDatabase() {
  // Unwinding through a holder: the caches may be half-filled.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
}

FontBook::FontBook() = default;

Result<std::shared_ptr<FontBook>> FontBook::create(FontBookOptions options) {
  auto book = std::make_shared<FontBook>();
  *book->database_ = options.font_folder ? renderer::FontDatabase::over_folder(*options.font_folder)
                                         : renderer::load_system_fonts();
  const std::vector<renderer::FaceRecord> faces = book->database_->faces();
  // No lock is needed here, since the book has not been handed to anyone yet.
  book->fallback_fonts_ = resolve_fallback_fonts(kFallbackFamilies, faces, *book->database_);

  const std::filesystem::path data_root = options.data_root ? *options.data_root : runtime::resolve_data_root();
  auto google = GoogleFontsService::create(data_root, std::move(options.google));
  if (!google) return fail(std::move(google.error()).context("failed to initialize Google Fonts service"));
  book->google_fonts_ = std::move(*google);
  log::debug(kRendererLogTarget, "font book ready",
             {{"faces", faces.size()}, {"fallback_fonts", book->fallback_fonts_.size()}});
  return book;
}

Result<LockedFontDatabase> FontBook::lock_database() const {
  std::unique_lock lock(*mutex_);
  // Read only after the mutex is taken, because holders write the flag under it. Returning here
  // releases the mutex again.
  if (*poisoned_) return fail("failed to lock fontbook");
  return LockedFontDatabase(std::move(lock), database_.get(), poisoned_.get());
}

Result<std::vector<core::FontFaceInfo>> FontBook::list_fonts() const {
  auto database = VELUMI_TRY_VALUE(lock_database());
  std::vector<core::FontFaceInfo> fonts;
  for (const renderer::FaceRecord& face : database->face_records()) {
    // A face without a PostScript name is left out, as there would be nothing to list it by; one
    // without families shows its PostScript name as the family.
    if (face.post_script_name.empty()) continue;
    fonts.push_back({.family_name = face.families.empty() ? face.post_script_name : face.families.front().name,
                     .post_script_name = face.post_script_name,
                     .source = core::FontSource::system,
                     .category = std::nullopt,
                     .cached = true});
  }
  if (google_fonts_) {
    for (const core::GoogleFontEntry& entry : google_fonts_->catalog()) {
      for (const core::GoogleFontVariant& variant : entry.variants) {
        // A Google font has one entry per variant, with the variant's spec text in the PostScript
        // name field. Entries appear whether or not they are cached; `cached` tells them apart.
        fonts.push_back({.family_name = entry.family,
                         .post_script_name = font_variant_spec(entry.family, variant),
                         .source = core::FontSource::google,
                         .category = entry.category,
                         .cached = google_fonts_->is_cached(entry.family, variant)});
      }
    }
  }
  // Installed and Google fonts end up mixed by family name. Byte order puts upper case first, so
  // "Zapf" comes before "arial".
  std::stable_sort(fonts.begin(), fonts.end(), [](const core::FontFaceInfo& a, const core::FontFaceInfo& b) {
    // std::string compares bytes as unsigned char; an absent category sorts first.
    return std::tie(a.family_name, a.post_script_name, a.source, a.category, a.cached) <
           std::tie(b.family_name, b.post_script_name, b.source, b.category, b.cached);
  });
  return fonts;
}

// Each candidate goes through all the steps below before the next is tried, so a loose match for
// the first beats an exact one for the second. The result is a PostScript name, a variant spec or
// a bare family name, depending on the step that matched. The lock is held throughout, as `faces`
// refers into the database.
Result<std::string> FontBook::resolve_postscript_name(std::span<const std::string> families,
                                                      std::optional<std::string_view> text) const {
  auto database = VELUMI_TRY_VALUE(lock_database());
  const std::vector<renderer::FaceRecord>& faces = database->face_records();

  std::vector<std::string> candidates(families.begin(), families.end());
  // The text matters only when no family was given. If that yields nothing either, the last resort
  // becomes the one candidate.
  if (text && candidates.empty()) {
    log::debug(kRendererLogTarget,
               fmt::format("Families empty, applying script-based default font families for text: {}", *text));
    candidates = renderer::default_font_families(*text);
  }
  if (candidates.empty()) candidates.emplace_back(kLastResort);

  // A failed read counts the same as a font that is not cached, so it moves the search on instead
  // of ending it.
  auto cached_bytes = [&](std::string_view family, std::uint16_t weight, std::string_view style) {
    if (!google_fonts_) return false;
    auto bytes = google_fonts_->read_cached_font(family, weight, style);
    return bytes && bytes->has_value();
  };

  for (const std::string& candidate : candidates) {
    log::debug(kRendererLogTarget, fmt::format("Attempting to resolve font candidate: {}", candidate));
    for (const renderer::FaceRecord& face : faces) {
      // Case matters here. "arialmt" misses a face called "ArialMT", but the family step below
      // finds it and returns the face's own spelling.
      if (face.post_script_name == candidate) {
        log::debug(kRendererLogTarget, fmt::format("Resolved via exact PS name: {}", candidate));
        return candidate;
      }
    }
    // A spec that is not cached is not given up: the whole text, colon included, still goes
    // through the steps below.
    if (candidate.find(':') != std::string::npos) {
      const FontVariantSpec spec = parse_font_variant_spec(candidate);
      if (cached_bytes(spec.family, spec.weight, spec.style)) {
        log::debug(kRendererLogTarget, fmt::format("Resolved via Google Font variant: {}", candidate));
        return candidate;
      }
    }
    if (auto name = postscript_name_for_family(faces, candidate)) {
      log::debug(kRendererLogTarget, fmt::format("Resolved via fuzzy family name: {}", *name));
      return *name;
    }
    // A bare family name stands for its regular variant, weight 400 and style "normal"; other
    // cached weights do not count.
    if (cached_bytes(candidate, 400, "normal")) {
      log::debug(kRendererLogTarget, fmt::format("Resolved via base Google Font: {}", candidate));
      return candidate;
    }
  }
  log::warn(kRendererLogTarget, "font resolution failed, falling back to ArialMT",
            {{"families", debug_list(candidates)}});
  // Returned without looking for such a face, so a successful result does not prove that the font
  // is installed.
  return std::string(kLastResort);
}

std::optional<std::string> postscript_name_for_family(std::span<const renderer::FaceRecord> faces,
                                                      std::string_view name) {
  const std::string key = renderer::to_lower_full(trim_unicode_whitespace(name));
  FamilyMatch match = find_family_key(faces, key);
  if (!match.found) {
    // An alias is tried only when the name itself matches no face, so an installed family takes
    // precedence over its alias. It is lower-cased because `find_family_key` compares folded
    // names.
    if (auto alias = renderer::family_alias(key)) match = find_family_key(faces, renderer::to_lower_full(*alias));
  }
  return match.post_script_name;
}

std::vector<renderer::Font> resolve_fallback_fonts(std::span<const std::string_view> families,
                                                   std::span<const renderer::FaceRecord> faces,
                                                   renderer::FontDatabase& database) {
  std::vector<renderer::Font> fonts;
  for (std::string_view family : families) {
    auto name = postscript_name_for_family(faces, family);
    // Families that are not installed or fail to load are skipped. The order is kept, but the
    // result can be shorter than `families` or empty, so positions in the two do not correspond.
    if (!name) continue;
    if (auto font = renderer::load_face_by_postscript_name(database, *name)) fonts.push_back(std::move(*font));
  }
  return fonts;
}

}  // namespace velumi::app
