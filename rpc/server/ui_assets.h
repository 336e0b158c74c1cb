#pragma once
// The user-interface files the server hands out for every path outside the
// API, and the fallback that serves them: GET only, "index.html" for the
// empty path, plain bytes with their content type, no caching headers,
// 404 "not found" / 405 "method not allowed" as plain text.
//
// Until the embedded interface is packed into the executable, the server
// serves `PlaceholderUi`, a one-page set.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/server/http_message.h"

namespace velumi::rpc {

struct UiAsset {
  std::string bytes;         // plain, decompressed content
  std::string content_type;  // a valid header value
};

// Read-only and shared by all requests.
class UiAssetSource {
 public:
  virtual ~UiAssetSource() = default;
  virtual std::optional<UiAsset> get(std::string_view relative_path) const = 0;
  // The same, shared: a reply is written from it without a copy of its own.
  virtual std::shared_ptr<const UiAsset> get_shared(std::string_view relative_path) const;
};

// "index.html" only: a page saying the interface is not built in.
class PlaceholderUi final : public UiAssetSource {
 public:
  std::optional<UiAsset> get(std::string_view relative_path) const override;
};

void serve_embedded_asset(const UiAssetSource& assets, const HttpRequest& req, HttpResponse& res);

}  // namespace velumi::rpc
