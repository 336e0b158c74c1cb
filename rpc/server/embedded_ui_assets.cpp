/*
 * Finds a file of the packed interface by its request path, unpacks its zstd frame and decides its
 * content type. The path is first turned into the form the sorted table uses as its key; `get`
 * then searches the table, checks where the frame lies, decompresses it into a fresh buffer and
 * reads the result to name its type. `get_shared` keeps finished files in a map guarded by the
 * mutex and falls back on `get` for the rest, while the bundle is only read.
 */
#include "rpc/server/embedded_ui_assets.h"

#include <zstd.h>

#include <algorithm>

namespace velumi::rpc {
namespace {

// Empty segments are dropped, so "assets//app.js" and "/assets/app.js/" both give
// "/assets/app.js", and a path without segments gives "/index.html". A ".." is kept as an ordinary
// segment.
std::string key_of(std::string_view relative_path) {
  std::string key;
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    std::size_t end = relative_path.find('/', start);
    if (end == std::string_view::npos) end = relative_path.size();
    if (end > start) {
      key += '/';
      key += relative_path.substr(start, end - start);
    }
    start = end + 1;
  }
  return key.empty() ? std::string("/index.html") : key;
}

bool starts(std::string_view bytes, std::string_view magic) { return bytes.starts_with(magic); }

// Signatures of the files a web build holds; "" when none matches.
std::string_view sniffed_type(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "image/gif";
  if (starts(b, "RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return "image/webp";
  // The sv suffix keeps the zero bytes: read as a C string, this signature would be empty and
  // match every file.
  if (starts(b, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts(b, "wOFF") || starts(b, "wOF2")) return "application/font-woff";
  if (starts(b, "\x00\x01\x00\x00"sv) || starts(b, "OTTO")) return "font/ttf";
  if (starts(b, "PK\x03\x04"sv)) return "application/zip";
  if (starts(b, "%PDF-")) return "application/pdf";
  if (starts(b, "\x1f\x8b"sv)) return "application/gzip";
  if (starts(b, "\x00\x00\x00\x0c" "jP"sv) || starts(b, "\xff\x4f\xff\x51"sv)) return "image/jp2";
  // An HTML document: optional white space, then one of the opening tags.
  std::size_t at = b.find_first_not_of(" \t\r\n");
  if (at != std::string_view::npos) {
    std::string head(b.substr(at, 14));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body"}) {
      if (head.starts_with(tag) && head.size() > tag.size() &&
          (head[tag.size()] == ' ' || head[tag.size()] == '>'))
        return "text/html";
    }
  }
  return "";
}

// A dot counts only in the last segment: in "/v1.2/app" the dot at 3 lies before the slash at 5,
// so the key has no extension. The comparison minds case, so "CSS" is not "css".
std::string_view type_by_extension(std::string_view key) {
  std::size_t dot = key.rfind('.');
  std::size_t slash = key.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "text/html";
  std::string_view ext = key.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row rows[] = {
      {"css", "text/css"},       {"less", "text/css"},
      {"sass", "text/css"},      {"styl", "text/css"},
      {"csv", "text/csv"},       {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},  {"txt", "text/plain"},
  };
  for (const auto& row : rows)
    if (row.ext == ext) return row.type;
  return "text/html";
}

}  // namespace

// Contents win over the name: a "/logo.png" that starts with the JPEG signature is served as
// "image/jpeg".
std::string ui_content_type(std::string_view key, std::string_view bytes) {
  if (!key.ends_with(".svg")) {
    std::string_view sniffed = sniffed_type(bytes);
    if (!sniffed.empty() && sniffed != "text/plain") return std::string(sniffed);
  }
  return std::string(type_by_extension(key));
}

std::optional<UiAsset> EmbeddedUiAssets::get(std::string_view relative_path) const {
  std::string key = key_of(relative_path);
  auto files = bundle_.files;
  // The binary search needs the table sorted by the same byte order as this comparison; a file out
  // of order may not be found.
  auto it = std::lower_bound(files.begin(), files.end(), key,
                             [](const PackedUiFile& f, const std::string& k) { return f.key < k; });
  if (it == files.end() || it->key != key) return std::nullopt;
  // Subtracting after the first test avoids a sum that could wrap. With a blob of 100 bytes,
  // offset 90 and packed 20, 20 > 10 refuses the entry.
  if (it->offset > bundle_.blob.size() || it->packed > bundle_.blob.size() - it->offset) return std::nullopt;
  std::string bytes(it->size, '\0');
  std::size_t got = ZSTD_decompress(bytes.data(), bytes.size(), bundle_.blob.data() + it->offset, it->packed);
  // A frame larger than `size` is an error from zstd; a shorter one is caught by the second test,
  // which would otherwise leave zero bytes at the end.
  if (ZSTD_isError(got) || got != it->size) return std::nullopt;
  std::string type = ui_content_type(key, bytes);
  return UiAsset{std::move(bytes), std::move(type)};
}

std::shared_ptr<const UiAsset> EmbeddedUiAssets::get_shared(std::string_view relative_path) const {
  const std::string key = key_of(relative_path);
  {
    std::lock_guard lock(mutex_);
    if (auto it = unpacked_.find(key); it != unpacked_.end()) return it->second;
  }
  // Unpacked without the lock, so a large file does not hold up requests for others. A path that
  // is not found is not remembered, so unknown paths cannot grow the map.
  auto asset = get(relative_path);
  if (!asset) return nullptr;
  auto shared = std::make_shared<const UiAsset>(std::move(*asset));
  std::lock_guard lock(mutex_);
  // Two threads may have unpacked the same file meanwhile; the first to insert wins, and the other
  // drops its copy and returns the one kept.
  return unpacked_.try_emplace(key, std::move(shared)).first->second;
}

std::size_t EmbeddedUiAssets::packed_bytes() const {
  std::size_t total = 0;
  for (const auto& f : bundle_.files) total += f.packed;
  return total;
}

std::size_t EmbeddedUiAssets::unpacked_bytes() const {
  std::size_t total = 0;
  for (const auto& f : bundle_.files) total += f.size;
  return total;
}

}  // namespace velumi::rpc
