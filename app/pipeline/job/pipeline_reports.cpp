/*
 * Computes a job's percentage and passes its failures and kept edits on, first to the log and then
 * to the warning sink if there is one. The counter of failures belongs to the caller and is only
 * raised here.
 */
#include "app/pipeline/job/pipeline_reports.h"

#include <algorithm>

#include "base/log/log.h"

namespace velumi::app::pipeline {

std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total_units) {
  if (total_units == 0) return 100;
  // 3 of 7 units give 300 / 7 = 42. The cap comes before the narrowing cast, which would otherwise
  // wrap a value above 255.
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(done * 100 / total_units, 100));
}

void report_step_failure(std::string_view engine_id, const core::PageId& page, std::uint32_t step_index,
                         std::uint32_t page_index, std::uint32_t total_pages, const Error& error,
                         std::uint32_t& failed, const WarningSink& warnings) {
  std::string message = error.to_string();
  // The log reads the message before it is moved into the warning below, so this order matters.
  log::warn("velumi_app::pipeline", fmt::format("pipeline step failed: {}", message),
            {{"engine", engine_id}, {"page", page.to_string()}, {"step_index", step_index}});
  // Counted outside the sink check, so a job without a sink still ends with the right number.
  ++failed;
  if (warnings)
    warnings(StepWarning{.step_id = std::string(engine_id),
                         .message = std::move(message),
                         .page_index = page_index,
                         .total_pages = total_pages});
}

std::string edits_kept_message(std::uint32_t edited_blocks) {
  // Only exactly 1 takes the singular; 0 would read "0 blocks were edited".
  if (edited_blocks == 1) return "1 block was edited while the job ran and was left as edited";
  return fmt::format("{} blocks were edited while the job ran and were left as edited", edited_blocks);
}

void report_edits_kept(std::string_view engine_id, const core::PageId& page, std::uint32_t page_index,
                       std::uint32_t total_pages, std::uint32_t edited_blocks, const WarningSink& warnings) {
  std::string message = edits_kept_message(edited_blocks);
  log::info("velumi_app::pipeline", message,
            {{"engine", engine_id}, {"page", page.to_string()}, {"edited_blocks", edited_blocks}});
  if (warnings)
    warnings(StepWarning{.step_id = std::string(engine_id),
                         .message = std::move(message),
                         .page_index = page_index,
                         .total_pages = total_pages});
}

}  // namespace velumi::app::pipeline
