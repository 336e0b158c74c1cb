#include "app/pipeline/job/pipeline_reports.h"

#include <algorithm>

#include "base/log/log.h"

namespace velumi::app::pipeline {

std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total_units) {
  if (total_units == 0) return 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(done * 100 / total_units, 100));
}

void report_step_failure(std::string_view engine_id, const core::PageId& page, std::uint32_t step_index,
                         std::uint32_t page_index, std::uint32_t total_pages, const Error& error,
                         std::uint32_t& failed, const WarningSink& warnings) {
  std::string message = error.to_string();
  log::warn("velumi_app::pipeline", fmt::format("pipeline step failed: {}", message),
            {{"engine", engine_id}, {"page", page.to_string()}, {"step_index", step_index}});
  ++failed;
  if (warnings)
    warnings(StepWarning{.step_id = std::string(engine_id),
                         .message = std::move(message),
                         .page_index = page_index,
                         .total_pages = total_pages});
}

}  // namespace velumi::app::pipeline
