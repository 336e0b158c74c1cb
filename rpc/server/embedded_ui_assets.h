#pragma once
// The web interface packed into the executable: every file of the UI build,
// keyed by its absolute URL path ("/index.html", "/assets/app-1a2b.js"),
// each held as one zstd frame inside a single read-only blob. A request
// unpacks only the file it asks for; nothing is cached or copied whole.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "rpc/server/ui_assets.h"

namespace velumi::rpc {

// One file of the packed set, as the build's packer writes it.
struct PackedUiFile {
  std::string_view key;     // absolute URL path, compared byte for byte
  std::size_t offset = 0;   // of its zstd frame inside the blob
  std::size_t packed = 0;   // frame size
  std::size_t size = 0;     // unpacked size
};

struct PackedUiBundle {
  std::span<const PackedUiFile> files;  // sorted by key
  std::span<const unsigned char> blob;
  // One Content-Security-Policy hash source per script file,
  // "'sha256-<base64>'", computed by the build. Stored with the set; the
  // server sends no such header.
  std::span<const std::string_view> script_hashes;
};

class EmbeddedUiAssets final : public UiAssetSource {
 public:
  explicit EmbeddedUiAssets(PackedUiBundle bundle) : bundle_(bundle) {}
  // `relative_path` is the request path without its leading slashes; its
  // segments are joined by single slashes, nothing is decoded or folded.
  std::optional<UiAsset> get(std::string_view relative_path) const override;
  // Each file is unpacked once and kept: the set is the build's, its
  // unpacked size fixed (`unpacked_bytes`).
  std::shared_ptr<const UiAsset> get_shared(std::string_view relative_path) const override;
  std::span<const std::string_view> script_hashes() const { return bundle_.script_hashes; }
  std::size_t packed_bytes() const;
  std::size_t unpacked_bytes() const;

 private:
  PackedUiBundle bundle_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<const UiAsset>, std::less<>> unpacked_;
};

// The Content-Type a UI file is served with: the file's signature first
// (unless it is an SVG), then its extension, "text/html" when neither tells.
std::string ui_content_type(std::string_view key, std::string_view bytes);

}  // namespace velumi::rpc
