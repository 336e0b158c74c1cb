/*
 * Writes application events as JSON objects, along with the job, download and target records that
 * can also be written alone. write_app_event opens the object, writes the "event" tag from the
 * variant's index and lets std::visit pick the write_members overload for the event held. Those
 * overloads add members to the object already open and neither open nor close it, which is why the
 * event's data lies beside its tag. The text_of and state_text functions supply the wire names,
 * and these must agree with the API schemas.
 */
#include "rpc/wire/event_writer.h"

#include <variant>

namespace velumi::rpc::wire {

namespace {

// Indexed by the position of the alternative in AppEvent, so the order here must be that of the
// variant: index 3 gives "jobFinished". An alternative inserted in the middle without its name
// here would mislabel the ones after it.
constexpr std::string_view event_names[] = {"jobStarted",   "jobProgress", "jobWarning", "jobFinished",
                                            "downloadProgress", "llmLoading", "llmLoaded", "llmFailed",
                                            "llmUnloaded",  "snapshot"};

std::string_view state_text(app::PipelineStatus::State state) {
  switch (state) {
    case app::PipelineStatus::State::running: return "running";
    case app::PipelineStatus::State::completed: return "completed";
    case app::PipelineStatus::State::cancelled: return "cancelled";
    case app::PipelineStatus::State::failed: return "failed";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so that a compiler
  // can warn when a new state is not handled.
  return "failed";
}

std::string_view state_text(app::DownloadStatus::State state) {
  switch (state) {
    case app::DownloadStatus::State::started: return "started";
    case app::DownloadStatus::State::downloading: return "downloading";
    case app::DownloadStatus::State::completed: return "completed";
    case app::DownloadStatus::State::failed: return "failed";
  }
  return "failed";
}

// {"status":…} with "reason" for a failure only.
template <class State>
void write_tagged_status(json::Writer& w, State state, State failed, const std::string& reason) {
  // Writes a whole value, so the caller must have written its key first. The type of `state`
  // selects the state_text overload, and `reason` is ignored unless the state is the failed one:
  // {"status":"running"}, but {"status":"failed","reason":"disk full"}.
  w.begin_object();
  w.key("status").string(state_text(state));
  if (state == failed) w.key("reason").string(reason);
  w.end_object();
}

void write_error_if_any(json::Writer& w, const std::optional<std::string>& error) {
  // With no error the member is left out entirely, not written as null.
  if (error) w.key("error").string(*error);
}

// "pageId" for a job on one page, "repairStroke" for a stroke; both left out otherwise.
void write_subject(json::Writer& w, const app::JobSubject& subject) {
  if (subject.page_id) w.key("pageId").string(*subject.page_id);
  if (subject.repair_stroke) w.key("repairStroke").boolean(true);
}

void write_members(json::Writer& w, const app::events::JobStarted& e) {
  w.key("id").string(e.id);
  w.key("kind").string(e.kind);
  write_subject(w, e.subject);
}

void write_members(json::Writer& w, const app::events::JobProgress& e) {
  w.key("jobId").string(e.job_id);
  w.key("status");
  write_tagged_status(w, e.status.state, app::PipelineStatus::State::failed, e.status.reason);
  // The key is written even without a step, so a value must follow in both branches; a key alone
  // would leave the JSON broken.
  w.key("step");
  if (e.step)
    w.string(text_of(*e.step));
  else
    w.null();
  w.key("currentPage").u64(e.current_page);
  w.key("totalPages").u64(e.total_pages);
  w.key("currentStepIndex").u64(e.current_step_index);
  w.key("totalSteps").u64(e.total_steps);
  w.key("overallPercent").u64(e.overall_percent);
}

void write_members(json::Writer& w, const app::events::JobWarning& e) {
  w.key("jobId").string(e.job_id);
  w.key("pageIndex").u64(e.page_index);
  w.key("totalPages").u64(e.total_pages);
  w.key("stepId").string(e.step_id);
  w.key("message").string(e.message);
}

void write_members(json::Writer& w, const app::events::JobFinished& e) {
  w.key("id").string(e.id);
  w.key("status").string(text_of(e.status));
  write_error_if_any(w, e.error);
}

void write_download_members(json::Writer& w, const app::DownloadProgress& d) {
  w.key("id").string(d.id);
  w.key("filename").string(d.filename);
  w.key("downloaded").u64(d.downloaded);
  // An unknown total is left out, whereas a known total of 0 is still written.
  if (d.total) w.key("total").u64(*d.total);
  w.key("status");
  write_tagged_status(w, d.status.state, app::DownloadStatus::State::failed, d.status.reason);
}

void write_members(json::Writer& w, const app::events::Download& e) { write_download_members(w, e.progress); }

void write_members(json::Writer& w, const app::events::LlmLoading& e) {
  w.key("target");
  write_llm_target(w, e.target);
}

void write_members(json::Writer& w, const app::events::LlmLoaded& e) {
  w.key("target");
  write_llm_target(w, e.target);
}

void write_members(json::Writer& w, const app::events::LlmFailed& e) {
  // The target may be missing from a failure, unlike in the loading and loaded events, and is then
  // sent as null.
  w.key("target");
  if (e.target)
    write_llm_target(w, *e.target);
  else
    w.null();
}

// Empty, but needed: std::visit must find an overload for every alternative. The result is
// {"event":"llmUnloaded"}.
void write_members(json::Writer&, const app::events::LlmUnloaded&) {}

void write_members(json::Writer& w, const app::events::Snapshot& e) {
  // Both arrays are written even when empty, so a client finds "jobs" and "downloads" in each
  // snapshot.
  write_job_list(w, "jobs", e.jobs);
  write_download_list(w, "downloads", e.downloads);
}

}  // namespace

std::string_view text_of(app::JobStatus status) {
  switch (status) {
    case app::JobStatus::running: return "running";
    case app::JobStatus::completed: return "completed";
    case app::JobStatus::completed_with_errors: return "completed_with_errors";
    case app::JobStatus::cancelled: return "cancelled";
    case app::JobStatus::failed: return "failed";
  }
  return "failed";
}

std::string_view text_of(app::PipelineStep step) {
  switch (step) {
    case app::PipelineStep::detect: return "detect";
    case app::PipelineStep::ocr: return "ocr";
    case app::PipelineStep::inpaint: return "inpaint";
    case app::PipelineStep::llm_generate: return "llmGenerate";
    case app::PipelineStep::render: return "render";
  }
  return "render";
}

std::string_view text_of(llm::LlmTargetKind kind) {
  // Any kind other than local is written as "provider", so a third kind would need its own case
  // here.
  return kind == llm::LlmTargetKind::local ? "local" : "provider";
}

// The event must hold a value: a variant left valueless by an exception has the index
// variant_npos, far outside the table.
std::string_view event_name(const app::AppEvent& event) { return event_names[event.index()]; }

void write_app_event(json::Writer& w, const app::AppEvent& event) {
  w.begin_object();
  w.key("event").string(event_name(event));
  std::visit([&](const auto& e) { write_members(w, e); }, event);
  w.end_object();
}

std::string app_event_to_json(const app::AppEvent& event) {
  std::string out;
  // The writer puts its text into `out`, so `out` is declared first and is returned only once the
  // object has been closed.
  json::Writer w(out);
  write_app_event(w, event);
  return out;
}

void write_job_summary(json::Writer& w, const app::JobSummary& job) {
  w.begin_object();
  w.key("id").string(job.id);
  w.key("kind").string(job.kind);
  w.key("status").string(text_of(job.status));
  write_error_if_any(w, job.error);
  write_subject(w, job.subject);
  w.end_object();
}

void write_download_progress(json::Writer& w, const app::DownloadProgress& download) {
  // Adds the braces that the shared member function leaves out; the downloadProgress event calls
  // that function directly, inside its own object.
  w.begin_object();
  write_download_members(w, download);
  w.end_object();
}

void write_llm_target(json::Writer& w, const app::LlmTarget& target) {
  w.begin_object();
  w.key("kind").string(text_of(target.kind));
  w.key("modelId").string(target.model_id);
  w.key("providerId");
  if (target.provider_id)
    w.string(*target.provider_id);
  else
    w.null();
  w.end_object();
}

void write_job_list(json::Writer& w, std::string_view member, std::span<const app::JobSummary> jobs) {
  // Starts with a key, so it must be called while an object is open, as the snapshot event does.
  w.key(member).begin_array();
  for (const auto& job : jobs) write_job_summary(w, job);
  w.end_array();
}

void write_download_list(json::Writer& w, std::string_view member, std::span<const app::DownloadProgress> downloads) {
  w.key(member).begin_array();
  for (const auto& download : downloads) write_download_progress(w, download);
  w.end_array();
}

}  // namespace velumi::rpc::wire
