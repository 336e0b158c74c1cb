#pragma once
// The events that the user interface learns without asking: job start,
// progress, warnings and end, download progress, and the states of the
// local language model. The event bus carries them unchanged; their JSON
// form is written only by the event stream.
//
// The variant order is the order of the event union on the wire.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/catalog/llm_target.h"
#include "runtime/downloads/download_progress.h"

namespace velumi::app {

// The language-model target an event concerns.
using llm::LlmTarget;
using llm::LlmTargetKind;

// The state of a pipeline run: "running", "completed", "cancelled" or
// "failed" with a reason.
struct PipelineStatus {
  enum class State : std::uint8_t { running, completed, cancelled, failed };
  State state = State::running;
  std::string reason;  // for `failed` only
  bool operator==(const PipelineStatus&) const = default;
};

enum class PipelineStep : std::uint8_t { detect, ocr, inpaint, llm_generate, render };

enum class JobStatus : std::uint8_t { running, completed, completed_with_errors, cancelled, failed };

// What a job works on, for a client that did not start it: the one page it
// runs on (none for a run over several pages), and whether it is a stroke of
// the repair brush (whose kind is "pipeline" like any run's).
struct JobSubject {
  std::optional<std::string> page_id;
  bool repair_stroke = false;
  bool operator==(const JobSubject&) const = default;
};

struct JobSummary {
  std::string id;
  std::string kind;
  JobStatus status = JobStatus::running;
  std::optional<std::string> error;
  JobSubject subject;
  bool operator==(const JobSummary&) const = default;
};

// Download progress is the runtime's own record, carried unchanged.
using DownloadStatus = runtime::DownloadStatus;
using DownloadProgress = runtime::DownloadProgress;

namespace events {

struct JobStarted {
  std::string id;
  std::string kind;
  JobSubject subject;
  bool operator==(const JobStarted&) const = default;
};
struct JobProgress {
  std::string job_id;
  PipelineStatus status;
  std::optional<PipelineStep> step;
  std::uint64_t current_page = 0;
  std::uint64_t total_pages = 0;
  std::uint64_t current_step_index = 0;
  std::uint64_t total_steps = 0;
  std::uint8_t overall_percent = 0;
  bool operator==(const JobProgress&) const = default;
};
struct JobWarning {
  std::string job_id;
  std::uint64_t page_index = 0;
  std::uint64_t total_pages = 0;
  std::string step_id;
  std::string message;
  bool operator==(const JobWarning&) const = default;
};
struct JobFinished {
  std::string id;
  JobStatus status = JobStatus::completed;
  std::optional<std::string> error;
  bool operator==(const JobFinished&) const = default;
};
struct Download {
  DownloadProgress progress;
  bool operator==(const Download&) const = default;
};
struct LlmLoading {
  LlmTarget target;
  bool operator==(const LlmLoading&) const = default;
};
struct LlmLoaded {
  LlmTarget target;
  bool operator==(const LlmLoaded&) const = default;
};
struct LlmFailed {
  std::optional<LlmTarget> target;
  std::optional<std::string> error;  // kept here; the wire form leaves it out
  bool operator==(const LlmFailed&) const = default;
};
struct LlmUnloaded {
  bool operator==(const LlmUnloaded&) const = default;
};
// Built by the event stream for a new client; never published on the bus.
struct Snapshot {
  std::vector<JobSummary> jobs;
  std::vector<DownloadProgress> downloads;
  bool operator==(const Snapshot&) const = default;
};

}  // namespace events

using AppEvent = std::variant<events::JobStarted, events::JobProgress, events::JobWarning, events::JobFinished,
                              events::Download, events::LlmLoading, events::LlmLoaded, events::LlmFailed,
                              events::LlmUnloaded, events::Snapshot>;

}  // namespace velumi::app
