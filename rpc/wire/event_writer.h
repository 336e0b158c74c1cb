#pragma once
// The JSON text of the events on the event stream, and of the job and
// download records that the operations and downloads lists share with them.
// An event is one compact object, "event" (the kind) first, then the kind's
// members; one event is always one line of text.
//
//   std::string data = wire::app_event_to_json(event);
//
// Absent values: a job's or a finished job's `error` and a download's
// `total` are left out; a progress `step` and a failed model's `target` are
// written as null. An event's own error text of a failed model load is not
// part of the wire form.

#include <span>
#include <string>
#include <string_view>

#include "app/events/app_event.h"
#include "base/json/writer.h"

namespace velumi::rpc::wire {

void write_app_event(json::Writer& w, const app::AppEvent& event);
std::string app_event_to_json(const app::AppEvent& event);

// The kind names: "jobStarted" ... "snapshot", in the union's order.
std::string_view event_name(const app::AppEvent& event);

void write_job_summary(json::Writer& w, const app::JobSummary& job);
void write_download_progress(json::Writer& w, const app::DownloadProgress& download);
// {"kind":"local"|"provider","modelId":…,"providerId":…|null}
void write_llm_target(json::Writer& w, const app::LlmTarget& target);

// `member` of the enclosing object, holding the records as an array.
void write_job_list(json::Writer& w, std::string_view member, std::span<const app::JobSummary> jobs);
void write_download_list(json::Writer& w, std::string_view member, std::span<const app::DownloadProgress> downloads);

std::string_view text_of(app::JobStatus status);      // snake_case
std::string_view text_of(app::PipelineStep step);     // camelCase
std::string_view text_of(llm::LlmTargetKind kind);  // "local", "provider"

}  // namespace velumi::rpc::wire
