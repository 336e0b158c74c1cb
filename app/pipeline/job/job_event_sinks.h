#pragma once
// Sinks that publish a job's reports on the event bus as jobProgress
// (always with the status running) and jobWarning events.

#include <memory>
#include <string>

#include "app/events/event_bus.h"
#include "app/pipeline/job/pipeline_reports.h"

namespace velumi::app::pipeline {

ProgressSink progress_event_sink(std::shared_ptr<EventBus> bus, std::string job_id);
WarningSink warning_event_sink(std::shared_ptr<EventBus> bus, std::string job_id);

// The event's step kind for an engine's step kind.
app::PipelineStep event_step(PipelineStep step);

}  // namespace velumi::app::pipeline
