#pragma once
// The API descriptions of what the event stream writes (event_writer.h): the
// event union "AppEvent", the records only events carry ("PipelineProgress",
// "JobWarningEvent", "JobFinishedEvent", "SnapshotEvent" with "PipelineStatus"
// and "PipelineStep"), and the records the event stream shares with the
// operations and downloads lists and the language-model routes: "JobSummary",
// "JobStatus", "DownloadProgress", "DownloadStatus", "LlmTarget",
// "LlmTargetKind".

#include "app/events/app_event.h"
#include "base/json/schema.h"

VELUMI_DESCRIBED(velumi::app::JobStatus, "JobStatus");
VELUMI_DESCRIBED(velumi::app::JobSummary, "JobSummary");
VELUMI_DESCRIBED(velumi::app::DownloadStatus, "DownloadStatus");
VELUMI_DESCRIBED(velumi::app::DownloadProgress, "DownloadProgress");
VELUMI_DESCRIBED(velumi::llm::LlmTargetKind, "LlmTargetKind");
VELUMI_DESCRIBED(velumi::llm::LlmTarget, "LlmTarget");
VELUMI_DESCRIBED(velumi::app::PipelineStep, "PipelineStep");
VELUMI_DESCRIBED(velumi::app::PipelineStatus, "PipelineStatus");
VELUMI_DESCRIBED(velumi::app::events::JobProgress, "PipelineProgress");
VELUMI_DESCRIBED(velumi::app::events::JobWarning, "JobWarningEvent");
VELUMI_DESCRIBED(velumi::app::events::JobFinished, "JobFinishedEvent");
VELUMI_DESCRIBED(velumi::app::events::Snapshot, "SnapshotEvent");
VELUMI_DESCRIBED(velumi::app::AppEvent, "AppEvent");
