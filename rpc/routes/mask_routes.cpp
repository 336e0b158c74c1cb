#include "rpc/routes/mask_routes.h"

#include <httplib.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <variant>

#include "app/pipeline/engine/engine_cache.h"
#include "app/pipeline/engine/engine_registry.h"
#include "base/image/decode.h"
#include "base/json/writer.h"
#include "core/op/op.h"
#include "rpc/server/api_error.h"
#include "rpc/wire/path_params.h"
#include "rpc/wire/url_params.h"

namespace velumi::rpc {
namespace {

namespace pipeline = app::pipeline;

// Truncation toward zero with saturation; NaN, negatives and absence give 0.
std::uint32_t region_coordinate(std::optional<float> value) {
  if (!value || std::isnan(*value) || *value <= 0.0f) return 0;
  if (*value >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(*value);
}

std::string_view query_of(std::string_view target) {
  target = target.substr(0, target.find('#'));
  auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

struct MaskChange {
  core::Op op;
  core::NodeId node;
};

// Updates the first mask of `role` in stacking order, or adds one on top;
// new segment and bubble masks start hidden.
MaskChange mask_change(const core::Page& page, core::MaskRole role, const core::BlobRef& blob) {
  for (const auto& entry : page.nodes) {
    const auto* mask = std::get_if<core::MaskData>(&entry.value.kind);
    if (!mask || mask->role != role) continue;
    core::NodePatch patch;
    patch.data = core::MaskDataPatch{blob};
    return {core::Op::UpdateNode{page.id, entry.key, std::move(patch), {}}, entry.key};
  }
  core::Node node;
  node.id = core::NodeId::generate();
  node.visible = role == core::MaskRole::brush_inpaint;
  node.kind = core::MaskData{role, blob};
  core::NodeId id = node.id;
  return {core::Op::AddNode{page.id, std::move(node), page.nodes.size()}, id};
}

void reply_mask(httplib::Response& res, const core::NodeId& node, const core::BlobRef& blob) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("node").string(node.to_string()).key("blob").string(blob.str()).end_object();
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

// The engine's operations for the page, run against `scene` (which already
// holds the mask change).
std::expected<std::vector<core::Op>, ApiError> run_engine(app::App& app, app::Project& project,
                                                          const core::Scene& scene, const core::PageId& page,
                                                          const wire::PutMaskQuery& query, bool cpu_only) {
  auto info = pipeline::find_engine(*query.pipeline);
  if (!info) return std::unexpected(ApiError::bad_request(info.error().to_string()));
  auto engine = pipeline::get_or_load_engine(app.engines(), **info, app.runtime(), cpu_only);
  if (!engine) return std::unexpected(ApiError{500, "load engine: " + engine.error().to_string()});
  if (!app.llm() || !app.fonts())
    return std::unexpected(ApiError{500, "run engine: the application has no language-model or font service"});

  pipeline::PipelineOptions options;
  options.region = pipeline::PipelineRegion{region_coordinate(query.x), region_coordinate(query.y),
                                            region_coordinate(query.width), region_coordinate(query.height)};
  // Nothing raises it: a repair-brush run cannot be cancelled.
  const std::atomic<bool> never_cancelled{false};
  const pipeline::EngineCtx ctx{scene,   project.blobs(), app.runtime(), never_cancelled,
                                options, *app.llm(),      *app.fonts(),  page};
  auto produced = (*engine)->run(ctx);
  if (!produced) return std::unexpected(ApiError{500, "run engine: " + produced.error().to_string()});
  return std::move(*produced);
}

void put_mask(RpcState& state, const RouteRequest& in, httplib::Response& res) {
  auto page_id = wire::read_page_id_segment("id", in.params.at("id"));
  if (!page_id) return reply_text(res, page_id.error().status, page_id.error().text);
  auto role = wire::read_mask_role_segment(in.params.at("role"));
  if (!role) return reply_text(res, role.error().status, role.error().text);
  auto query = wire::read_put_mask_query(query_of(in.http.target));
  if (!query) return reply_text(res, query.error().status, query.error().text);

  app::App& app = state.app();
  auto project = app.current_project();
  if (!project) return ApiError::bad_request("no project open").reply(res);
  if (in.body.empty()) return ApiError::bad_request("empty body").reply(res);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(in.body.data()), in.body.size());
  {
    // Only a check: the mask is stored as uploaded, and its pixels go first.
    auto decoded = image::decode_image(bytes);
    if (!decoded) return ApiError::bad_request("decode mask: " + decoded.error().to_string()).reply(res);
  }
  auto blob = project->blobs().put(bytes);
  if (!blob) return ApiError::internal(blob.error()).reply(res);

  std::optional<MaskChange> change;
  {
    core::Scene scene = project->scene();
    const core::Page* page = scene.page(*page_id);
    if (!page) return ApiError{404, fmt::format("page {}", *page_id)}.reply(res);
    change = mask_change(*page, *role, *blob);
  }

  if (!query->pipeline) {
    auto applied = app.apply(std::move(change->op));
    if (!applied) return ApiError::internal(applied.error()).reply(res);
    return reply_mask(res, change->node, *blob);
  }

  std::vector<core::Op> ops{change->op};
  core::Scene scene = project->scene();
  if (auto applied = scene.apply(change->op); !applied) return ApiError{500, applied.error().to_string()}.reply(res);
  auto produced = run_engine(app, *project, scene, *page_id, *query, app.force_cpu());
  if (!produced) return produced.error().reply(res);
  for (auto& op : *produced) ops.push_back(std::move(op));
  auto applied = app.apply(core::Op::Batch{std::move(ops), fmt::format("Repair Brush ({})", *query->pipeline)});
  if (!applied) return ApiError::internal(applied.error()).reply(res);
  reply_mask(res, change->node, *blob);
}

}  // namespace

std::vector<Route> mask_routes(std::shared_ptr<RpcState> state) {
  return {Route{"PUT", "/pages/{id}/masks/{role}", "put_mask",
                [state](const RouteRequest& in, httplib::Response& res) { put_mask(*state, in, res); }}};
}

}  // namespace velumi::rpc
