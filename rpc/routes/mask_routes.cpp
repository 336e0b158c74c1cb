#include "rpc/routes/mask_routes.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <variant>

#include "app/pipeline/engine/engine_cache.h"
#include "app/pipeline/engine/engine_registry.h"
#include "app/pipeline/engine/page_inputs.h"
#include "app/pipeline/job/job_event_sinks.h"
#include "app/store/history.h"
#include "base/json/writer.h"
#include "base/time/uuid.h"
#include "core/op/op.h"
#include "rpc/operations/operations_registry.h"
#include "rpc/routes/uploaded_image.h"
#include "rpc/server/api_error.h"
#include "rpc/server/waiting_places.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/path_params.h"
#include "rpc/wire/url_params.h"
#include "runtime/downloads/hf_download.h"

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

void reply_mask(HttpResponse& res, const core::NodeId& node, const core::BlobRef& blob) {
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
  RepairJob(RpcState& state, std::string id, const core::PageId& page)
      : state_(state), id_(std::move(id)), page_(page.to_string()) {}

  // False when a job of this identifier is already known.
  bool begin(const pipeline::EngineInfo& info) {
    if (!begin_job_once(*state_.jobs(), *state_.bus(), id_, "pipeline", cancel_,
                        app::JobSubject{.page_id = page_, .repair_stroke = true})) return false;
    pipeline::progress_event_sink(state_.bus(), id_)(pipeline::ProgressUpdate{
        .step_id = std::string(info.id), .current_step_index = 0, .total_steps = 1, .current_page = 0,
        .total_pages = 1, .step = info.step_kind(), .percent = 0});
    return true;
  }
  const CancelHandle& cancel_handle() const { return cancel_; }
  const std::atomic<bool>& cancel() const { return *cancel_; }
  bool stopped() const { return cancel_->load(); }

  // Ends the job with `error`'s reply: as cancelled once stopped (the error
  // then only followed from the Stop), else as failed.
  void fail_with(const ApiError& error, HttpResponse& res) {
    if (stopped()) return stop(res);
    end(app::JobStatus::failed, error.message);
    error.reply(res);
  }
  void stop(HttpResponse& res) {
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
  std::string page_;
  CancelHandle cancel_ = make_cancel_handle();
};

// The job's identifier: the caller's when it chose one (a UUID), else a new one.
std::expected<std::string, ApiError> repair_job_id(const wire::PutMaskQuery& query) {
  if (!query.operation) return Uuid::random_v4().to_string();
  auto id = Uuid::parse(*query.operation);
  if (!id) return std::unexpected(ApiError::bad_request(fmt::format("operation: {}", id.error().message())));
  return id->to_string();
}

// A change the scene as it is now refuses (another upload got there first:
// a second mask of the role, a node gone) is a conflict, not a fault.
ApiError edit_error(const Error& error) {
  if (app::store::is_refused_apply(error)) return ApiError{409, error.to_string()};
  return ApiError::internal(error);
}

// What the page lacks for the engine, and how the user gets it.
std::string missing_input_message(pipeline::ArtifactKind kind) {
  std::string text = pipeline::missing_input_text(kind);
  if (pipeline::step_of_artifact(kind) == pipeline::PipelineStep::Detect)
    return text + ": run detection on this page first";
  if (kind == pipeline::ArtifactKind::BrushMask) return text + ": paint the area with the repair brush first";
  return text;
}

// Applies `op` to `project`, the project the upload was sent for, never to
// whichever project is open by then; the autosave hears of it while that
// project is still the open one.
Result<std::uint64_t> apply_to_own_project(app::App& app, app::Project& project, core::Op op) {
  std::uint64_t epoch = VELUMI_TRY_VALUE(project.apply(std::move(op)));
  app.note_project_changed(project);
  return epoch;
}

struct MaskRouteState {
  std::shared_ptr<RpcState> state;
  // The repair strokes whose engine runs are waiting at once.
  std::shared_ptr<WaitingPlaces> strokes;
};

// Runs the engine of the query on the page against `scene` (which already
// holds the mask change) and applies the mask change and the engine's
// operations as one batch to `project`. The run is one of the project's
// jobs: closing the project waits for it, deleting the project stops it.
void run_repair(const MaskRouteState& route, const std::shared_ptr<app::Project>& project, const core::Scene& scene,
                const core::PageId& page, const wire::PutMaskQuery& query, const MaskChange& change,
                const core::BlobRef& blob, HttpResponse& res) {
  RpcState& state = *route.state;
  app::App& app = state.app();
  auto info = pipeline::find_engine(*query.pipeline);
  if (!info) return ApiError::bad_request(info.error().to_string()).reply(res);
  if (auto missing = pipeline::missing_page_input(**info, *scene.page(page)))
    return ApiError{409, missing_input_message(*missing)}.reply(res);
  auto id = repair_job_id(query);
  if (!id) return id.error().reply(res);
  auto place = route.strokes->try_take();
  if (!place) return route.strokes->refuse(res);
  RepairJob job(state, *id, page);
  // Left when the handler returns, after the job's end was recorded: a
  // close waiting for the stroke finds it ended.
  auto membership = project->jobs().join(job.cancel_handle());
  if (!membership) return ApiError::bad_request(std::string(app::kNoProjectOpen)).reply(res);
  if (!job.begin(**info)) return ApiError{409, fmt::format("operation {} already exists", *id)}.reply(res);

  auto engine = pipeline::get_or_load_engine(app.engines(), **info, app.runtime(), app.force_cpu(), &job.cancel());
  // A model the hub would not give is the hub's failure, not ours.
  if (!engine) {
    const std::uint16_t status = runtime::is_hf_download_failure(engine.error()) ? 502 : 500;
    return job.fail_with(ApiError{status, "load engine: " + engine.error().to_string()}, res);
  }
  if (!app.llm() || !app.fonts())
    return job.fail_with(ApiError{500, "run engine: the application has no language-model or font service"}, res);
  pipeline::PipelineOptions options;
  options.region = pipeline::PipelineRegion{region_coordinate(query.x), region_coordinate(query.y),
                                            region_coordinate(query.width), region_coordinate(query.height)};
  const pipeline::EngineCtx ctx{scene,   project->blobs(), app.runtime(), job.cancel(),
                                options, *app.llm(),       *app.fonts(),  page};
  auto produced = pipeline::run_engine(**engine, ctx);
  // Stopped while it ran (a Stop, or the project's deletion): nothing of
  // the stroke is applied.
  if (job.stopped()) return job.stop(res);
  if (!produced) return job.fail_with(ApiError{500, "run engine: " + produced.error().to_string()}, res);

  std::vector<core::Op> ops{change.op};
  for (auto& op : *produced) ops.push_back(std::move(op));
  core::Op batch = core::Op::Batch{std::move(ops), fmt::format("Repair Brush ({})", *query.pipeline)};
  auto applied = apply_to_own_project(app, *project, std::move(batch));
  if (!applied) return job.fail_with(edit_error(applied.error()), res);
  job.complete();
  reply_mask(res, change.node, blob);
}

void put_mask(const MaskRouteState& route, const RouteRequest& in, HttpResponse& res) {
  auto page_id = wire::read_page_id_segment("id", in.params.at("id"));
  if (!page_id) return reply_text(res, page_id.error().status, page_id.error().text);
  auto role = wire::read_mask_role_segment(in.params.at("role"));
  if (!role) return reply_text(res, role.error().status, role.error().text);
  auto query = wire::read_put_mask_query(query_of(in.http.target));
  if (!query) return reply_text(res, query.error().status, query.error().text);

  app::App& app = route.state->app();
  auto project = app.current_project();
  if (!project) return ApiError::bad_request(std::string(app::kNoProjectOpen)).reply(res);
  if (in.body.empty()) return ApiError::bad_request("empty body").reply(res);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(in.body.data()), in.body.size());
  // Only a check: the mask is stored as uploaded, and its pixels go first.
  if (auto checked = check_uploaded_image(route.state->decodes(), bytes, "decode mask"); !checked)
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
    // The project's close waits for the change, which lands in this project.
    auto membership = project->jobs().join(nullptr);
    if (!membership) return ApiError::bad_request(std::string(app::kNoProjectOpen)).reply(res);
    auto applied = apply_to_own_project(app, *project, std::move(change->op));
    if (!applied) return edit_error(applied.error()).reply(res);
    return reply_mask(res, change->node, *blob);
  }

  // The copy holds the mask change before the engine sees it; `change`
  // keeps its empty previous values for the history. A copy that refuses
  // it already holds another upload's mask of the role: a conflict.
  core::Scene scene = project->scene();
  core::Op on_copy = change->op;
  if (auto applied = scene.apply(on_copy); !applied) return ApiError{409, applied.error().to_string()}.reply(res);
  run_repair(route, project, scene, *page_id, *query, *change, *blob, res);
}

}  // namespace

std::vector<Route> mask_routes(std::shared_ptr<RpcState> state) {
  MaskRouteState route{std::move(state), WaitingPlaces::create("repair strokes", waiting_limits::repair_strokes)};
  Route put{"PUT", "/pages/{id}/masks/{role}", "put_mask",
            [route](const RouteRequest& in, HttpResponse& res) { put_mask(route, in, res); }};
  // A mask is a PNG of the page's size.
  put.body_limit = wire::request_body_limit;
  return {std::move(put)};
}

}  // namespace velumi::rpc
