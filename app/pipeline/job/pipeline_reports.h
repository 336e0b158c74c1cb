#pragma once
// What a pipeline job tells its creator while it runs: a progress report
// before each unit (one engine on one page) plus a final one, and a warning
// for each failed step, and a note for each unit that left blocks as the
// user edited them while it ran (not a failure). Both sinks are optional; without a warning sink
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
  std::string step_id;  // the engine whose step failed (or kept edits)
  std::string message;  // the error's whole chain, outer first; or the note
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

// "1 block was edited while the job ran and was left as edited", or
// "{n} blocks were edited while the job ran and were left as edited": the
// note's message, which the interface recognises to show in its language.
std::string edits_kept_message(std::uint32_t edited_blocks);

// Logs the note at INFO (engine, page, edited_blocks) and hands it to
// `warnings` when present. The failure count is left alone: the unit's
// other results were applied. A job counts each block once, in the first
// unit that left it, so the notes of a job add up to its count.
void report_edits_kept(std::string_view engine_id, const core::PageId& page, std::uint32_t page_index,
                       std::uint32_t total_pages, std::uint32_t edited_blocks, const WarningSink& warnings);

}  // namespace velumi::app::pipeline
