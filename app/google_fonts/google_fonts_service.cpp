/*
 * Looks fonts up in a parsed catalogue, reads their files from a cache on disk and downloads
 * missing ones. create parses the catalogue, makes the cache folder and lists the files present
 * before the service is handed out. fetch_font picks a variant, returns its path if the file is
 * there, and otherwise tries the licence folders, checks the bytes, writes the file and registers
 * it. After create only the map of cached files changes, under its own mutex; whether a file
 * exists is asked of the disk each time.
 */
#include "app/google_fonts/google_fonts_service.h"

#include <charconv>
#include <system_error>

#include "app/google_fonts/embedded_catalog.h"
#include "app/google_fonts/font_bytes_check.h"
#include "base/fs/atomic_write.h"
#include "base/fs/read_file.h"
#include "base/log/log.h"
#include "ml/common/config/google_font_catalog_reader.h"
#include "renderer/text/unicode_case.h"
#include "runtime/http/http_client.h"
#include "runtime/http/service_endpoints.h"
#include "runtime/http/status_reason.h"

namespace velumi::app {
namespace {

// The top-level folders of the collection's repository, in the order a
// family is looked for.
constexpr std::string_view kLicenceFolders[] = {"ofl", "apache", "ufl"};

// A status that cannot be read, for instance for lack of permission, counts as absent; the
// error_code overload keeps such a failure from throwing.
bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

Error file_system_error(std::string_view what, const std::filesystem::path& path, const std::error_code& error) {
  return Error("failed to {} `{}`: {}", what, path.string(), error.message());
}

}  // namespace

// Gathers the digits after the first colon, whatever stands between them: "Bangers:700i" gives 700
// italic, "Bangers:7x0" gives 70 normal, and "Bangers:70000" keeps the default 400.
FontVariantSpec parse_font_variant_spec(std::string_view spec) {
  const std::size_t colon = spec.find(':');
  if (colon == std::string_view::npos) return {std::string(spec), 400, "normal"};
  FontVariantSpec out{std::string(spec.substr(0, colon)), 400, "normal"};
  const std::string_view rest = spec.substr(colon + 1);
  std::uint32_t weight = 0;
  bool digits = false, overflow = false;
  for (char c : rest) {
    if (c < '0' || c > '9') continue;
    digits = true;
    weight = weight * 10 + static_cast<std::uint32_t>(c - '0');
    if (weight > 65535) overflow = true;
    // Pinned at 65536, the next step reaches at most 655369, so a long run of digits cannot wrap
    // the 32-bit value back into range.
    if (overflow) weight = 65536;  // stays above the limit
  }
  if (digits && !overflow) out.weight = static_cast<std::uint16_t>(weight);
  if (rest.find('i') != std::string_view::npos) out.style = "italic";
  return out;
}

std::string font_variant_spec(std::string_view family, const core::GoogleFontVariant& variant) {
  return fmt::format("{}:{}{}", family, variant.weight, variant.style == "italic" ? "i" : "");
}

// The key names both the cache folder and the family's folder in the download URL, so a change
// here moves both.
std::string normalize_family_name(std::string_view family) {
  std::string key = renderer::to_lower_full(family);
  std::erase(key, ' ');
  return key;
}

Result<std::shared_ptr<GoogleFontsService>> GoogleFontsService::create(const std::filesystem::path& data_root,
                                                                        GoogleFontsOptions options) {
  std::string_view text = options.catalog_json.empty() ? embedded_google_fonts_catalog() : options.catalog_json;
  core::GoogleFontCatalog catalog = VELUMI_TRY_VALUE(ml::parse_google_font_catalog(text));

  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<GoogleFontsService> service(new GoogleFontsService());
  service->catalog_ = std::move(catalog.fonts);
  service->cache_dir_ = data_root / "fonts" / "google";
  service->font_files_origin_ =
      options.font_files_origin.empty() ? runtime::service_endpoints().font_files : options.font_files_origin;
  // The download URL adds its own slash after the origin, so trailing ones are dropped here.
  while (!service->font_files_origin_.empty() && service->font_files_origin_.back() == '/')
    service->font_files_origin_.pop_back();

  std::error_code error;
  std::filesystem::create_directories(service->cache_dir_, error);
  if (error)
    return fail(Error("failed to create Google Fonts cache dir")
                    .caused_by(file_system_error("create", service->cache_dir_, error)));

  // cached_files_ is filled without its mutex because no other thread has the service yet. A
  // family with no file on disk gets no entry.
  for (const core::GoogleFontEntry& entry : service->catalog_) {
    const std::filesystem::path family_dir = service->cache_dir_ / normalize_family_name(entry.family);
    if (!path_exists(family_dir)) continue;
    std::vector<std::filesystem::path> files;
    for (const core::GoogleFontVariant& variant : entry.variants) {
      std::filesystem::path file = family_dir / variant.filename;
      if (path_exists(file)) files.push_back(std::move(file));
    }
    if (!files.empty()) service->cached_files_.emplace(entry.family, std::move(files));
  }
  return service;
}

// The pointer leads into catalog_, which does not change after create, so it holds for as long as
// the service lives.
const core::GoogleFontEntry* GoogleFontsService::find_family(std::string_view family) const {
  for (const core::GoogleFontEntry& entry : catalog_)
    if (entry.family == family) return &entry;
  return nullptr;
}

std::filesystem::path GoogleFontsService::cached_path(std::string_view family,
                                                      const core::GoogleFontVariant& variant) const {
  return cache_dir_ / normalize_family_name(family) / variant.filename;
}

bool GoogleFontsService::is_cached(std::string_view family, const core::GoogleFontVariant& variant) const {
  return path_exists(cached_path(family, variant));
}

Result<std::optional<std::vector<std::byte>>> GoogleFontsService::read_cached_font(std::string_view family,
                                                                                   std::uint16_t weight,
                                                                                   std::string_view style) const {
  const core::GoogleFontEntry* entry = find_family(family);
  if (!entry) return std::nullopt;
  for (const core::GoogleFontVariant& variant : entry->variants) {
    // Weight and style must match exactly; unlike fetch_font, this does not fall back to another
    // variant.
    if (variant.weight != weight || variant.style != style) continue;
    const std::filesystem::path path = cached_path(family, variant);
    if (!path_exists(path)) return std::nullopt;
    auto bytes = read_file(path);
    if (!bytes) return fail(Error("failed to read cached font").caused_by(bytes.error()));
    return std::optional<std::vector<std::byte>>(std::move(*bytes));
  }
  return std::nullopt;
}

Result<std::filesystem::path> GoogleFontsService::fetch_font(const runtime::HttpClient& client,
                                                             std::string_view family, std::uint16_t weight,
                                                             std::string_view style,
                                                             const sync::CancellationToken& cancel) {
  const core::GoogleFontEntry* entry = find_family(family);
  if (!entry) return fail("font family not found in catalog: {}", family);
  if (entry->variants.empty()) return fail("font has no variants");
  const core::GoogleFontVariant* chosen = nullptr;
  // Three passes in falling preference, where the test of chosen keeps the first match. Asked for
  // 700 italic, a family with 700 normal and 400 normal gets 400 normal.
  for (const auto& variant : entry->variants)
    if (!chosen && variant.weight == weight && variant.style == style) chosen = &variant;
  for (const auto& variant : entry->variants)
    if (!chosen && variant.weight == 400 && variant.style == "normal") chosen = &variant;
  if (!chosen) chosen = &entry->variants.front();

  const std::string key = normalize_family_name(entry->family);
  const std::filesystem::path target = cache_dir_ / key / chosen->filename;
  if (path_exists(target)) return target;

  // Each round of the loop either returns or sets this, and the folder list is not empty, so it
  // holds a value when the loop ends.
  std::optional<Error> last_error;
  for (std::string_view licence : kLicenceFolders) {
    const std::string url =
        fmt::format("{}/google/fonts/main/{}/{}/{}", font_files_origin_, licence, key, chosen->filename);
    log::debug(kGoogleFontsLogTarget, "trying to download Google Font", {{"family", family}, {"url", url}});

    // Stays 0 until a head arrives, so a failure before that is not taken for a broken 2xx reply.
    int status = 0;
    std::string body;
    runtime::BodySink sink{
        .on_head = [&](const runtime::HttpResponseHead& head) -> Result<void> {
          status = head.status;
          std::uint64_t declared = 0;
          // Refuses an oversized file before its body is read. A length that is absent or not
          // wholly a number is let through, since on_data counts the bytes itself.
          if (auto length = head.headers.get("Content-Length"); length && status >= 200 && status < 300) {
            auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), declared);
            if (error == std::errc() && end == length->data() + length->size() && declared > kMaxFontFileBytes)
              return fail("the file is larger than {} bytes", kMaxFontFileBytes);
          }
          return {};
        },
        .on_data = [&](std::string_view chunk) -> Result<void> {
          // The body of an error reply is dropped, because only its status is reported.
          if (status < 200 || status >= 300) return {};
          // body never grows past the limit, so the subtraction cannot wrap. With 33554000 of the
          // 33554432 bytes held, a chunk of 432 still fits and one of 433 is refused.
          if (chunk.size() > kMaxFontFileBytes - body.size())
            return fail("the file is larger than {} bytes", kMaxFontFileBytes);
          body.append(chunk);
          return {};
        }};
    runtime::HttpRequest request = runtime::HttpRequest::get(url);
    request.cancel = cancel;
    auto reply = client.stream(request, sink);
    // Tested ahead of the other failures, so a cancelled download does not move on to the next
    // folder.
    if (!reply && cancel.is_cancelled()) return fail(std::move(reply.error().error));
    const bool success = status >= 200 && status < 300;
    // Once a 2xx head has come, any failure (a broken body, a time-out while
    // reading it) is a failure to read the font; before a head, the client's
    // error is this folder's failure.
    if (!reply && success) return fail(Error("failed to read font bytes").caused_by(reply.error().error));
    // A body that broke off under a non-2xx status falls through to the status handling below, so
    // a 404 is still reported as not found.
    if (!reply && reply.error().kind != runtime::HttpFailureKind::body) {
      last_error = reply.error().error;
      continue;
    }
    if (success) {
      // Checked before anything is written. Bytes that are no font end the whole call; the
      // remaining folders are not tried.
      if (auto font = check_font_bytes(std::as_bytes(std::span(body))); !font)
        return fail(Error("failed to read font bytes").caused_by(font.error()));
      std::error_code error;
      std::filesystem::create_directories(target.parent_path(), error);
      if (error) return fail(file_system_error("create", target.parent_path(), error));
      // Written beside the target and renamed into place: a download that
      // breaks off, or two fetches of one file, never leave a partial file
      // where the cache looks for it.
      VELUMI_TRY(write_file_atomically(target, std::as_bytes(std::span(body))));
      // Comes after the write has succeeded, so a failed download is never listed, and uses the
      // catalogue's spelling, the same key create uses.
      register_file(entry->family, target);
      return target;
    }
    if (status == 404)
      last_error = Error("Font file {} not found in {}", chosen->filename, licence);
    else
      last_error = Error("CDN returned {}", runtime::status_with_reason(status));
  }
  return fail(std::move(*last_error));
}

void GoogleFontsService::register_file(const std::string& family, const std::filesystem::path& path) {
  std::lock_guard lock(cached_files_mutex_);
  auto& files = cached_files_[family];
  if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
}

std::map<std::string, std::vector<std::filesystem::path>> GoogleFontsService::cached_files() const {
  // The map is copied under the lock, so the caller can walk the result while a download adds
  // paths.
  std::lock_guard lock(cached_files_mutex_);
  return cached_files_;
}

}  // namespace velumi::app
