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
#include "app/pipeline/job/job_event_sinks.h"
#include "base/json/writer.h"
#include "base/time/uuid.h"
#include "core/op/op.h"
#include "rpc/operations/operations_registry.h"
#include "rpc/routes/uploaded_image.h"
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

// The engine's run of a repair stroke is a job like a pipeline run: listed,
// announced with jobStarted, one jobProgress for its one step and
// jobFinished, and stopped through DELETE "/operations/{id}". A stopped run
// changes nothing, the mask included, and answers 409 "cancelled".
class RepairJob {
 public:
  RepairJob(RpcState& state, std::string id) : state_(state), id_(std::move(id)) {}

  // False when a job of this identifier is already known.
  bool begin(const pipeline::EngineInfo& info) {
    if (!begin_job_once(*state_.jobs(), *state_.bus(), id_, "pipeline", cancel_)) return false;
    pipeline::progress_event_sink(state_.bus(), id_)(pipeline::ProgressUpdate{
        .step_id = std::string(info.id), .current_step_index = 0, .total_steps = 1, .current_page = 0,
        .total_pages = 1, .step = info.step_kind(), .percent = 0});
    return true;
  }
  const std::atomic<bool>& cancel() const { return *cancel_; }
  bool stopped() const { return cancel_->load(); }

  // Ends the job with `error`'s reply: as cancelled once stopped (the error
  // then only followed from the Stop), else as failed.
  void fail_with(const ApiError& error, httplib::Response& res) {
    if (stopped()) return stop(res);
    end(app::JobStatus::failed, error.message);
    error.reply(res);
  }
  void stop(httplib::Response& res) {
    end(app::JobStatus::cancelled, std::nullopt);
    ApiError{409, "cancelled"}.reply(res);
  }
  void complete() { end(app::JobStatus::completed, std::nullopt); }

 private:
  void end(app::JobStatus status, std::optional<std::string> error) {
    end_job(*state_.jobs(), *state_.bus(), app::JobSummary{id_, "pipeline", status, std::move(error)});
  }

  RpcState& state_;
  std::string id_;
  CancelHandle cancel_ = make_cancel_handle();
};

// The job's identifier: the caller's when it chose one (a UUID), else a new one.
std::expected<std::string, ApiError> repair_job_id(const wire::PutMaskQuery& query) {
  if (!query.operation) return Uuid::random_v4().to_string();
  auto id = Uuid::parse(*query.operation);
  if (!id) return std::unexpected(ApiError::bad_request(fmt::format("operation: {}", id.error().message())));
  return id->to_string();
}

// Runs the engine of the query on the page against `scene` (which already
// holds the mask change) and applies the mask change and the engine's
// operations as one batch.
void run_repair(RpcState& state, app::Project& project, const core::Scene& scene, const core::PageId& page,
                const wire::PutMaskQuery& query, const MaskChange& change, const core::BlobRef& blob,
                httplib::Response& res) {
  app::App& app = state.app();
  auto info = pipeline::find_engine(*query.pipeline);
  if (!info) return ApiError::bad_request(info.error().to_string()).reply(res);
  auto id = repair_job_id(query);
  if (!id) return id.error().reply(res);
  RepairJob job(state, *id);
  if (!job.begin(**info)) return ApiError{409, fmt::format("operation {} already exists", *id)}.reply(res);

  auto engine = pipeline::get_or_load_engine(app.engines(), **info, app.runtime(), app.force_cpu(), &job.cancel());
  if (!engine) return job.fail_with(ApiError{500, "load engine: " + engine.error().to_string()}, res);
  if (!app.llm() || !app.fonts())
    return job.fail_with(ApiError{500, "run engine: the application has no language-model or font service"}, res);
  pipeline::PipelineOptions options;
  options.region = pipeline::PipelineRegion{region_coordinate(query.x), region_coordinate(query.y),
                                            region_coordinate(query.width), region_coordinate(query.height)};
  const pipeline::EngineCtx ctx{scene,   project.blobs(), app.runtime(), job.cancel(),
                                options, *app.llm(),      *app.fonts(),  page};
  auto produced = pipeline::run_engine(**engine, ctx);
  // Stopped while it ran: nothing of the stroke is applied.
  if (job.stopped()) return job.stop(res);
  if (!produced) return job.fail_with(ApiError{500, "run engine: " + produced.error().to_string()}, res);

  std::vector<core::Op> ops{change.op};
  for (auto& op : *produced) ops.push_back(std::move(op));
  auto applied = app.apply(core::Op::Batch{std::move(ops), fmt::format("Repair Brush ({})", *query.pipeline)});
  if (!applied) return job.fail_with(ApiError::internal(applied.error()), res);
  job.complete();
  reply_mask(res, change.node, blob);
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
  // Only a check: the mask is stored as uploaded, and its pixels go first.
  if (auto checked = check_uploaded_image(state.decodes(), bytes, "decode mask"); !checked)
    return checked.error().reply(res);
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

  // The copy holds the mask change before the engine sees it; `change`
  // keeps its empty previous values for the history.
  core::Scene scene = project->scene();
  core::Op on_copy = change->op;
  if (auto applied = scene.apply(on_copy); !applied) return ApiError{500, applied.error().to_string()}.reply(res);
  run_repair(state, *project, scene, *page_id, *query, *change, *blob, res);
}

}  // namespace

std::vector<Route> mask_routes(std::shared_ptr<RpcState> state) {
  return {Route{"PUT", "/pages/{id}/masks/{role}", "put_mask",
                [state](const RouteRequest& in, httplib::Response& res) { put_mask(*state, in, res); }}};
}

}  // namespace velumi::rpc
