/*
 * Turns one streamed multipart upload into a stored blob and a scene node that refers to it. The
 * handler first settles every refusal that needs no body (page id, boundary, open project, page),
 * then pulls chunks through the multipart reader until the first part ends. The image check
 * supplies the pixel size, which sets both the node's placement and its image data. The blob is
 * stored before the operation is applied, because the node carries the blob's reference.
 */
#include "rpc/routes/image_layer_routes.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/writer.h"
#include "core/op/op.h"
#include "rpc/routes/uploaded_image.h"
#include "rpc/server/api_error.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/multipart_reader.h"
#include "rpc/wire/path_params.h"

namespace velumi::rpc {
namespace {

struct UploadedFile {
  std::optional<std::string> file_name;
  std::vector<std::uint8_t> bytes;
};

// The first part of the form, read whole; the reading stops after it.
std::expected<UploadedFile, ApiError> read_first_part(const RouteRequest& in, const std::string& boundary) {
  wire::MultipartReader reader(boundary);
  UploadedFile file;
  bool begun = false;
  // With `begun`, this tells three outcomes apart after reading: a complete part, a part cut
  // short, and no part at all.
  bool ended = false;
  wire::MultipartEvents events{[&](const wire::MultipartPartHeaders& headers) {
                                 begun = true;
                                 file.file_name = headers.file_name;
                                 return true;
                               },
                               [&](std::string_view data) {
                                 // Appends, since one part's data may arrive over several calls.
                                 file.bytes.insert(file.bytes.end(), data.begin(), data.end());
                                 return true;
                               },
                               [&] {
                                 ended = true;
                                 return false;
                               }};
  std::optional<std::string> malformed;
  std::optional<std::string> transport;
  if (in.read_body) {
    transport = in.read_body([&](std::string_view chunk) {
      malformed = reader.feed(chunk, events);
      // False stops the pulling of chunks, either on a malformed form or once the first part is
      // complete.
      return !malformed && !ended;
    });
  }
  if (malformed) return std::unexpected(ApiError::bad_request("multipart: " + *malformed));
  // Tested before `transport`, so a complete part is returned whatever the body reader reported on
  // being stopped early.
  if (ended) return file;
  // The transport's own error explains a short body best; the reader's verdict is asked for only
  // without one.
  std::string reason = transport ? *transport : reader.finish().value_or("the body ended early");
  if (begun) return std::unexpected(ApiError::bad_request("read file: " + reason));
  if (!transport && reader.done()) return std::unexpected(ApiError::bad_request("no file uploaded"));
  return std::unexpected(ApiError::bad_request("multipart: " + reason));
}

// Centred on the page, never at a negative offset.
core::Transform centred(const core::Page* page, std::uint32_t width, std::uint32_t height) {
  core::Transform t;
  t.width = static_cast<float>(width);
  t.height = static_cast<float>(height);
  if (page) {
    // A 1000 wide page and a 400 wide image give x = 300; a 1200 wide image gives -100, raised to
    // 0. Subtracting as floats lets the value go negative before the clamp.
    t.x = std::max((static_cast<float>(page->width) - t.width) * 0.5f, 0.0f);
    t.y = std::max((static_cast<float>(page->height) - t.height) * 0.5f, 0.0f);
  }
  return t;
}

void add_image_layer(RpcState& state, const RouteRequest& in, HttpResponse& res) {
  auto page_id = wire::read_page_id_segment("id", in.params.at("id"));
  if (!page_id) return reply_text(res, page_id.error().status, page_id.error().text);
  auto boundary = wire::multipart_boundary(in.content_type());
  if (!boundary) return ApiError::bad_request(std::string(wire::invalid_boundary_text)).reply(res);
  app::App& app = state.app();
  auto project = app.current_project();
  if (!project) return ApiError::bad_request("no project open").reply(res);

  // The page is looked up before the upload is read: an unknown page costs
  // no upload processing and stores nothing.
  std::uint64_t at = 0;
  {
    // `page` is used only within this block; just the node count is kept while the upload is read.
    core::Scene scene = project->scene();
    const core::Page* page = scene.page(*page_id);
    if (!page) return ApiError{404, fmt::format("page {}", *page_id)}.reply(res);
    at = page->nodes.size();
  }

  auto file = read_first_part(in, *boundary);
  if (!file) return file.error().reply(res);
  std::string name = file->file_name.value_or("layer.png");
  auto size = check_uploaded_image(state.decodes(), file->bytes, "decode");
  if (!size) return size.error().reply(res);
  const auto [width, height] = *size;
  auto blob = project->blobs().put(file->bytes);
  if (!blob) return ApiError::internal(blob.error()).reply(res);
  file->bytes = {};

  core::Node node;
  {
    // A fresh snapshot, because the page may have changed during the upload. If it is gone,
    // `centred` gets null and sets only the size.
    core::Scene scene = project->scene();
    node.transform = centred(scene.page(*page_id), width, height);
  }
  node.id = core::NodeId::generate();
  node.visible = true;
  node.kind = core::ImageData{core::ImageRole::custom, *blob, 1.0f, width, height, std::move(name)};
  // Copied before `node` is moved into the operation; the reply needs it.
  const core::NodeId id = node.id;
  auto applied = app.apply(core::Op::AddNode{*page_id, std::move(node), at});
  if (!applied) return ApiError::internal(applied.error()).reply(res);

  std::string body;
  json::Writer w(body);
  w.begin_object().key("node").string(id.to_string()).end_object();
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

}  // namespace

std::vector<Route> image_layer_routes(std::shared_ptr<RpcState> state) {
  Route route{"POST", "/pages/{id}/image-layers", "add_image_layer",
              [state](const RouteRequest& in, HttpResponse& res) { add_image_layer(*state, in, res); }};
  // The handler pulls the body itself through `read_body`, which lets its early checks precede the
  // upload.
  route.streams_body = true;
  route.body_limit = wire::request_body_limit;
  return {std::move(route)};
}

}  // namespace velumi::rpc
