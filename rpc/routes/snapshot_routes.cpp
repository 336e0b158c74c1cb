#include "rpc/routes/snapshot_routes.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "app/store/blob_ref_check.h"
#include "app/store/scene_codec.h"
#include "base/fs/atomic_write.h"
#include "core/protocol/scene_writers.h"
#include "rpc/routes/thumbnail_decode.h"
#include "rpc/server/api_error.h"
#include "rpc/wire/path_params.h"

namespace velumi::rpc {
namespace {

namespace fs = std::filesystem;

ApiError no_project() { return ApiError::bad_request("no project open"); }

// The epoch and the scene as one consistent pair. Every edit advances the
// epoch under the history lock while it changes the scene, so a copy taken
// between two equal readings of the epoch is the scene of that epoch.
std::pair<std::uint64_t, core::Scene> consistent_snapshot(const app::Project& project) {
  for (;;) {
    std::uint64_t before = project.epoch();
    core::Scene scene = project.scene();
    if (project.epoch() == before) return {before, std::move(scene)};
  }
}

std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The first image node of role source, in stacking order.
const core::ImageData* source_image(const core::Page& page) {
  for (const auto& entry : page.nodes) {
    const auto* image = std::get_if<core::ImageData>(&entry.value.kind);
    if (image && image->role == core::ImageRole::source) return image;
  }
  return nullptr;
}

void get_scene_bin(RpcState& state, HttpResponse& res) {
  auto project = state.app().current_project();
  if (!project) return no_project().reply(res);
  auto [epoch, scene] = consistent_snapshot(*project);
  auto bytes = app::store::encode_scene_file(epoch, scene);
  if (!bytes)
    return ApiError::internal(Error("failed to encode the scene snapshot").caused_by(bytes.error().to_string()))
        .reply(res);
  res.status = 200;
  res.set_header("x-velumi-epoch", std::to_string(epoch));
  res.set_shared_content(std::make_shared<const app::store::Bytes>(std::move(*bytes)), "application/octet-stream");
}

void get_scene_json(RpcState& state, HttpResponse& res) {
  auto project = state.app().current_project();
  if (!project) return no_project().reply(res);
  core::Scene scene = project->scene();
  std::uint64_t epoch = project->epoch();
  std::string body;
  core::protocol::serialize_scene_snapshot(body, epoch, scene);
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

void get_blob(RpcState& state, const RouteRequest& in, HttpResponse& res) {
  const std::string& hash = in.params.at("hash");
  auto project = state.app().current_project();
  if (!project) return no_project().reply(res);
  const ApiError not_found{404, "blob not found"};
  if (!app::store::is_valid_blob_ref(hash)) return not_found.reply(res);
  // Written from its file a slice at a time: a blob is never held whole
  // per connection.
  fs::path path = project->blobs().blob_path(std::string_view(hash));
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || !fs::is_regular_file(path, ec)) return not_found.reply(res);
  res.status = 200;
  res.set_file_content(FileContent{std::move(path), 0, size}, "application/octet-stream");
}

void get_page_thumbnail(RpcState& state, const ThumbnailDecodes& decodes, const RouteRequest& in,
                        HttpResponse& res) {
  auto page_id = wire::read_page_id_segment("id", in.params.at("id"));
  if (!page_id) return reply_text(res, page_id.error().status, page_id.error().text);
  auto project = state.app().current_project();
  if (!project) return no_project().reply(res);

  const fs::path cached = project->dir() / "cache" / "thumbs" / (page_id->to_string() + ".webp");
  if (auto bytes = read_whole(cached)) {
    res.status = 200;
    res.set_content(std::move(*bytes), "image/webp");
    return;
  }

  core::BlobRef blob;
  {
    core::Scene scene = project->scene();
    const core::Page* page = scene.page(*page_id);
    if (!page) return ApiError{404, fmt::format("page {}", *page_id)}.reply(res);
    const core::ImageData* source = source_image(*page);
    if (!source) return ApiError{404, "page has no source image"}.reply(res);
    blob = source->blob;
  }
  // Decoded here rather than through the blob store's cache of decoded
  // images: the decode is held to the shared budget and its pixels go as
  // soon as the thumbnail is made, instead of pushing the images a
  // pipeline works on out of the cache.
  auto bytes = project->blobs().read(blob);
  if (!bytes) return ApiError::internal(bytes.error()).reply(res);
  auto thumbnail = decodes.thumbnail(state.decodes(), *bytes);
  if (!thumbnail) {
    // No waiting place: the refusal says when to try again.
    if (thumbnail.error().status == 429) return decodes.waiting().refuse(res);
    return thumbnail.error().reply(res);
  }

  // Best effort: a failed write leaves no partial file (atomic rename) and
  // the reply does not depend on it. Only "thumbs" is made, inside the
  // "cache" that opening made: a deleted project's folder never comes back.
  std::error_code ec;
  fs::create_directory(cached.parent_path(), ec);
  if (!ec) (void)write_file_atomically(cached, std::as_bytes(std::span(*thumbnail)));

  res.status = 200;
  res.set_content(std::string(thumbnail->begin(), thumbnail->end()), "image/webp");
}

}  // namespace

std::vector<Route> snapshot_routes(std::shared_ptr<RpcState> state) {
  auto decodes = std::make_shared<const ThumbnailDecodes>();
  return {
      Route{"GET", "/scene.bin", "get_scene_bin",
            [state](const RouteRequest&, HttpResponse& res) { get_scene_bin(*state, res); }},
      Route{"GET", "/scene.json", "get_scene_json",
            [state](const RouteRequest&, HttpResponse& res) { get_scene_json(*state, res); }},
      Route{"GET", "/blobs/{hash}", "get_blob",
            [state](const RouteRequest& in, HttpResponse& res) { get_blob(*state, in, res); }},
      Route{"GET", "/pages/{id}/thumbnail", "get_page_thumbnail",
            [state, decodes](const RouteRequest& in, HttpResponse& res) {
              get_page_thumbnail(*state, *decodes, in, res);
            }},
  };
}

}  // namespace velumi::rpc
