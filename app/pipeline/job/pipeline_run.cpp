#include "app/pipeline/job/pipeline_run.h"

#include <algorithm>
#include <set>
#include <utility>

#include "app/pipeline/engine/engine_order.h"
#include "app/pipeline/engine/engine_registry.h"
#include "app/pipeline/job/job_baseline.h"
#include "app/pipeline/job/user_edits.h"
#include "base/log/span.h"

namespace velumi::app::pipeline {
namespace {

constexpr std::string_view kPipelineRunLog = "velumi_app::pipeline";

std::unexpected<PipelineRunError> run_failed(Error error) {
  return std::unexpected(PipelineRunError{.kind = PipelineRunError::Kind::failed, .error = std::move(error)});
}

std::unexpected<PipelineRunError> run_cancelled() {
  return std::unexpected(PipelineRunError{.kind = PipelineRunError::Kind::cancelled, .error = Error("cancelled")});
}

}  // namespace

PipelineRunInputs pipeline_inputs_from_app(const App& app, std::shared_ptr<Project> project,
                                           std::shared_ptr<std::atomic<bool>> cancel) {
  std::weak_ptr<Project> changed_project = project;
  return PipelineRunInputs{
      .project = std::move(project),
      .cancel = std::move(cancel),
      .engine_cache = &app.engines(),
      .runtime = app.runtime(),
      .llm = app.llm(),
      .fonts = app.fonts(),
      .cpu_only = app.force_cpu(),
      .lookup = {},
      .page_work = &app.page_work(),
      .progress = {},
      .warnings = {},
      // The caller keeps `app` alive for the run.
      .applied = [app = &app, changed_project] {
        if (auto changed = changed_project.lock()) app->note_project_changed(*changed);
      },
  };
}

std::expected<std::uint32_t, PipelineRunError> run_pipeline(const PipelineRunInputs& inputs,
                                                            const PipelineJobRequest& request) {
  if (!inputs.project) return run_failed(Error("pipeline job has no project"));
  const EngineLookup lookup = inputs.lookup ? inputs.lookup : registry_engine_lookup();
  // Without the application's cache (a caller that has no App) the run
  // keeps its engines to itself.
  App::Engines own_cache;
  App::Engines& cache = inputs.engine_cache ? *inputs.engine_cache : own_cache;
  // Engines that ignore the language model and fonts can run without them.
  LlmManager no_llm;
  FontBook no_fonts;

  std::vector<const EngineInfo*> listed;
  listed.reserve(request.steps.size());
  for (const std::string& id : request.steps) {
    Result<const EngineInfo*> info = lookup(id);
    if (!info) return run_failed(std::move(info.error()));
    listed.push_back(*info);
  }
  Result<std::vector<std::size_t>> order = resolve_engine_order(listed);
  if (!order) return run_failed(std::move(order.error()));
  std::vector<const EngineInfo*> engines;
  engines.reserve(order->size());
  for (std::size_t position : *order) engines.push_back(listed[position]);

  // Every edit made from here on is the user's to keep, whichever unit it
  // comes before or during.
  JobBaseline since(inputs.project->scene());
  const std::vector<core::PageId> pages = request.pages ? *request.pages : since.scene().pages.keys();

  const auto total_pages = static_cast<std::uint32_t>(std::max<std::size_t>(pages.size(), 1));
  const auto total_steps = static_cast<std::uint32_t>(std::max<std::size_t>(engines.size(), 1));
  const std::uint64_t total_units = std::uint64_t{total_pages} * total_steps;
  std::uint64_t done = 0;
  std::uint32_t failed = 0;
  std::set<std::pair<core::PageId, core::NodeId>> left_as_edited;

  for (std::uint32_t page_index = 0; page_index < pages.size(); ++page_index) {
    const core::PageId& page = pages[page_index];
    for (std::uint32_t step_index = 0; step_index < engines.size(); ++step_index) {
      const EngineInfo& info = *engines[step_index];
      // Whatever the rest of this page would have done counts as done, so
      // that after each page `done` is (page_index + 1) × T.
      auto skip_rest_of_page = [&](std::uint64_t already_counted) {
        done += total_steps - step_index - already_counted;
      };
      auto step_failed = [&](const Error& error) {
        report_step_failure(info.id, page, step_index, page_index, total_pages, error, failed, inputs.warnings);
      };

      auto cancelled = [&] { return inputs.cancel && inputs.cancel->load(); };
      if (cancelled()) return run_cancelled();

      if (inputs.progress)
        inputs.progress(ProgressUpdate{.step_id = std::string(info.id),
                                       .current_step_index = step_index,
                                       .total_steps = total_steps,
                                       .current_page = page_index,
                                       .total_pages = total_pages,
                                       .step = info.step_kind(),
                                       .percent = progress_percent(done, total_units)});

      // The copy that answers the page check serves as the run's snapshot
      // unless the scene changed during the engine load (every change
      // advances the epoch), so a unit copies the scene once.
      const std::uint64_t checked_at = inputs.project->epoch();
      core::Scene snapshot = inputs.project->scene();
      if (snapshot.page(page) == nullptr) {
        skip_rest_of_page(0);
        break;
      }
      // The unit's load, run and apply, so that what they log, a failure
      // report included, says which engine on which page wrote it.
      log::Span step_span(log::Level::info, kPipelineRunLog, "step", {{"engine", info.id}, {"page", page}});

      Result<std::shared_ptr<const Engine>> engine = [&]() -> Result<std::shared_ptr<const Engine>> {
        const EngineInfo* record = VELUMI_TRY_VALUE(lookup(info.id));
        return get_or_load_engine(cache, *record, inputs.runtime, inputs.cpu_only, inputs.cancel.get());
      }();
      if (!engine) {
        // A Stop while the engine loads (its model files downloading, say)
        // ends the wait: it is not a failure to report, the job just ends.
        if (cancelled()) return run_cancelled();
        step_failed(engine.error());
        skip_rest_of_page(0);
        break;
      }

      if (inputs.project->epoch() != checked_at) snapshot = inputs.project->scene();
      static const std::atomic<bool> never_cancelled{false};
      const EngineCtx ctx{
          .scene = snapshot,
          .blobs = inputs.project->blobs(),
          .runtime = inputs.runtime,
          .cancel = inputs.cancel ? *inputs.cancel : never_cancelled,
          .options = request.options,
          .llm = inputs.llm ? *inputs.llm : no_llm,
          .fonts = inputs.fonts ? *inputs.fonts : no_fonts,
          .page = page,
          .shortfall = step_failed,
      };
      // A run on a large page waits while others hold the memory it needs.
      const core::Page& checked = *snapshot.page(page);
      std::optional<PageWorkBudget::Share> page_work =
          inputs.page_work ? inputs.page_work->reserve(page_work_bytes(checked.width, checked.height), ctx.cancel)
                           : std::nullopt;
      if (inputs.page_work && !page_work) return run_cancelled();
      Result<std::vector<core::Op>> ops = run_engine(**engine, ctx);
      page_work.reset();
      // A Stop that came while the engine ran (an engine that watches the
      // flag ends early with an error) applies nothing of this unit: the
      // user may have edited the page since.
      if (cancelled()) return run_cancelled();
      if (!ops) {
        step_failed(ops.error());
        skip_rest_of_page(0);
        break;
      }

      ++done;
      if (ops->empty()) continue;

      // The batch goes over what the user did on the page since the job
      // began: their changes stay as they left them (user_edits.h).
      core::Op batch = core::Op::Batch{.ops = std::move(*ops), .label = fmt::format("{}: page {}", info.id, page)};
      KeptEdits kept;
      std::vector<core::Op> shaped;
      Result<std::uint64_t> applied =
          inputs.project->apply_shaped(std::move(batch), request.join, [&](const core::Scene& now, core::Op& op) {
            std::vector<core::Op>& batch_ops = op.get_if<core::Op::Batch>()->ops;
            kept = keep_user_edits(since.scene(), snapshot, now, page, batch_ops);
            shaped = batch_ops;
            return !shaped.empty();
          });
      if (!applied) {
        step_failed(applied.error());
        skip_rest_of_page(1);
        break;
      }
      const bool applies = !shaped.empty();
      since.record(shaped, snapshot);
      // Each block once per job, however many of its steps left it: the
      // notes add up to the job's count.
      const auto newly_left = static_cast<std::uint32_t>(std::ranges::count_if(
          kept.edited_blocks, [&](const core::NodeId& id) { return left_as_edited.insert({page, id}).second; }));
      if (newly_left > 0) report_edits_kept(info.id, page, page_index, total_pages, newly_left, inputs.warnings);
      if (applies && inputs.applied) inputs.applied();
      // Deleted while its engine ran: the rest of it goes as a page deleted
      // before its unit would, silently.
      if (kept.page_gone) {
        skip_rest_of_page(1);
        break;
      }
    }
  }

  if (inputs.progress)
    inputs.progress(ProgressUpdate{.step_id = {},
                                   .current_step_index = total_steps - 1,
                                   .total_steps = total_steps,
                                   .current_page = total_pages - 1,
                                   .total_pages = total_pages,
                                   .step = std::nullopt,
                                   .percent = 100});
  return failed;
}

JobOutcome job_outcome(const std::expected<std::uint32_t, PipelineRunError>& result) {
  if (!result) {
    if (result.error().cancelled()) return JobOutcome{.status = JobStatus::cancelled, .error = std::nullopt};
    return JobOutcome{.status = JobStatus::failed, .error = result.error().error.to_string()};
  }
  if (*result > 0)
    return JobOutcome{.status = JobStatus::completed_with_errors,
                      .error = fmt::format("{} step(s) failed; see warnings for details", *result)};
  return JobOutcome{.status = JobStatus::completed, .error = std::nullopt};
}

JobOutcome run_pipeline_job(const PipelineRunInputs& inputs, const PipelineJobRequest& request) {
  log::Span run_span(log::Level::info, kPipelineRunLog, "run");
  return job_outcome(run_pipeline(inputs, request));
}

}  // namespace velumi::app::pipeline
