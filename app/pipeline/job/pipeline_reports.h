#pragma once
// What a pipeline job tells its creator while it runs: a progress report
// before each unit (one engine on one page) plus a final one, and a warning
// for each failed step. Both sinks are optional; without a warning sink
// failures are still logged and counted.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/pipeline/engine/artifact_kind.h"
#include "base/error/error.h"
#include "core/scene/ids.h"

namespace velumi::app::pipeline {

struct ProgressUpdate {
  std::string step_id;  // the engine about to run; empty in the final report
  std::uint32_t current_step_index = 0;
  std::uint32_t total_steps = 1;
  std::uint32_t current_page = 0;
  std::uint32_t total_pages = 1;
  std::optional<PipelineStep> step;
  std::uint8_t percent = 0;
  bool operator==(const ProgressUpdate&) const = default;
};

struct StepWarning {
  std::string step_id;  // the engine whose step failed
  std::string message;  // the error's whole chain, outer first
  std::uint32_t page_index = 0;
  std::uint32_t total_pages = 1;
  bool operator==(const StepWarning&) const = default;
};

// Called on the job's thread, in unit order; must return promptly. Empty
// means no sink.
using ProgressSink = std::function<void(ProgressUpdate)>;
using WarningSink = std::function<void(StepWarning)>;

// min(done × 100 ÷ total_units, 100), rounded down; 100 when there are no units.
std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total_units);

// Logs "pipeline step failed: {error}" at WARN (engine, page, step_index),
// counts the failure and hands the warning to `warnings` when present.
void report_step_failure(std::string_view engine_id, const core::PageId& page, std::uint32_t step_index,
                         std::uint32_t page_index, std::uint32_t total_pages, const Error& error,
                         std::uint32_t& failed, const WarningSink& warnings);

}  // namespace velumi::app::pipeline
