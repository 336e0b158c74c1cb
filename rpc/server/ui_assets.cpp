#include "rpc/server/ui_assets.h"

#include "rpc/server/api_error.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

std::shared_ptr<const UiAsset> UiAssetSource::get_shared(std::string_view relative_path) const {
  auto asset = get(relative_path);
  return asset ? std::make_shared<const UiAsset>(std::move(*asset)) : nullptr;
}

std::optional<UiAsset> PlaceholderUi::get(std::string_view relative_path) const {
  if (relative_path != "index.html") return std::nullopt;
  return UiAsset{
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Velumi</title></head>\n"
      "<body><h1>Velumi</h1><p>The server is running. This build carries no user interface; "
      "the API answers under <code>/api/v1</code>.</p></body></html>\n",
      "text/html; charset=utf-8"};
}

void serve_embedded_asset(const UiAssetSource& assets, const HttpRequest& req, HttpResponse& res) {
  // The interface's files are served to GET alone; HEAD of a path that
  // names none is answered as its GET is.
  if (req.method != "GET" && req.method != "HEAD") return reply_method_not_allowed(res, {"GET"});
  // The raw target: no percent-decoding, query left out.
  std::string_view path = target_path(req.target.empty() ? std::string_view(req.path) : std::string_view(req.target));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  auto asset = assets.get_shared(path);
  if (!asset) return reply_text(res, 404, "not found");
  if (req.method == "HEAD") return reply_method_not_allowed(res, {"GET"});
  res.status = 200;
  res.set_shared_content(SharedContent{asset, asset->bytes.data(), asset->bytes.size()}, asset->content_type);
  // The interface's pages are never shown inside another site's frame.
  if (asset->content_type.starts_with("text/html")) {
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    res.set_header("X-Frame-Options", "DENY");
  }
}

}  // namespace velumi::rpc
