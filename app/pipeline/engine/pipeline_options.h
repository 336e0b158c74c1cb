#pragma once
// The options of one pipeline job, taken from the request that started it
// (everything but the steps and the pages). Every member is optional; each
// engine reads the ones it understands and ignores the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/scene/ids.h"

namespace velumi::app::pipeline {

// The order in which freshly detected text lands on a page. `custom` keeps
// the detector's own order.
enum class ReadingOrder : std::uint8_t { rtl = 0, ltr = 1, custom = 2 };

// A box in page pixels: the repair brush's hint for inpainting engines.
struct PipelineRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PipelineRegion&) const = default;
};

struct PipelineOptions {
  std::optional<PipelineRegion> region;
  std::optional<std::vector<core::NodeId>> text_node_ids;
  std::optional<std::string> target_language;  // a language tag
  std::optional<std::string> system_prompt;
  std::optional<std::string> default_font;     // a font family
  std::optional<ReadingOrder> reading_order;

  // The order detection engines sort by: the job's, else right to left.
  ReadingOrder reading_order_or_default() const { return reading_order.value_or(ReadingOrder::rtl); }

  bool operator==(const PipelineOptions&) const = default;
};

}  // namespace velumi::app::pipeline
