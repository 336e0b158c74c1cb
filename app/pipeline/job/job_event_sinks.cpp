/*
 * Turns a job's progress and warning reports into events, one event per report, published from
 * within the sink call. Each sink holds a share of the bus and its own copy of the job id, so it
 * stays usable after the code that made it has returned.
 */
#include "app/pipeline/job/job_event_sinks.h"

#include <utility>

namespace velumi::app::pipeline {

app::PipelineStep event_step(PipelineStep step) {
  switch (step) {
    case PipelineStep::Detect: return app::PipelineStep::detect;
    case PipelineStep::Ocr: return app::PipelineStep::ocr;
    case PipelineStep::Inpaint: return app::PipelineStep::inpaint;
    case PipelineStep::LlmGenerate: return app::PipelineStep::llm_generate;
    case PipelineStep::Render: return app::PipelineStep::render;
  }
  // Reached by a value that matches no case. Without a default label, compilers can warn about an
  // enumerator that has none.
  return app::PipelineStep::detect;
}

ProgressSink progress_event_sink(std::shared_ptr<EventBus> bus, std::string job_id) {
  return [bus = std::move(bus), job_id = std::move(job_id)](ProgressUpdate update) {
    events::JobProgress event{
        .job_id = job_id,
        .status = PipelineStatus{.state = PipelineStatus::State::running, .reason = {}},
        .step = update.step ? std::optional(event_step(*update.step)) : std::nullopt,
        .current_page = update.current_page,
        .total_pages = update.total_pages,
        .current_step_index = update.current_step_index,
        .total_steps = update.total_steps,
        .overall_percent = update.percent,
    };
    bus->publish(std::move(event));
  };
}

WarningSink warning_event_sink(std::shared_ptr<EventBus> bus, std::string job_id) {
  return [bus = std::move(bus), job_id = std::move(job_id)](StepWarning warning) {
    bus->publish(events::JobWarning{
        .job_id = job_id,
        .page_index = warning.page_index,
        .total_pages = warning.total_pages,
        .step_id = std::move(warning.step_id),
        .message = std::move(warning.message),
    });
  };
}

}  // namespace velumi::app::pipeline
