#pragma once
// The unbreakable fragments of a horizontal text: Unicode line-break
// opportunities (ICU's strict line iterator, UAX #14), Chinese words kept
// whole (ICU's dictionary word iterator) unless the text holds kana, line
// breaks trimmed off the end of a paragraph, and long words split at
// hyphenation points when a language is set. Offsets are UTF-8 byte offsets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "renderer/segment/hyphenation.h"

namespace velumi::renderer {

struct LineSegmenterConfig {
  std::optional<HyphenationLanguage> hyphenation_language;
  std::uint64_t min_hyphenation_chars = 8;
  bool keep_chinese_words = true;
};

struct BreakOpportunity {
  std::size_t offset = 0;  // where a line may start
  bool mandatory = false;  // a line must end here
  bool operator==(const BreakOpportunity&) const = default;
};

struct BreakSegment {
  std::size_t start = 0;
  std::size_t end = 0;    // end of the visible content (line breaks trimmed after a mandatory break)
  std::size_t after = 0;  // the break; the next segment starts here
  bool mandatory = false;
  bool hyphen = false;  // ends at a hyphenation point
  bool operator==(const BreakSegment&) const = default;
};

// Offset 0 first (never mandatory), the end of the text last.
std::vector<BreakOpportunity> line_break_opportunities(const LineSegmenterConfig& config, std::string_view text);

// The segments between consecutive opportunities, hyphenated; they tile the text.
std::vector<BreakSegment> line_segments(const LineSegmenterConfig& config, std::string_view text,
                                        std::span<const BreakOpportunity> opportunities);

// `segment` split at its word's hyphenation points, or alone.
std::vector<BreakSegment> hyphenate_segment(const LineSegmenterConfig& config, std::string_view text,
                                            const BreakSegment& segment);

// `end` moved back over LF, CR, NEL, LS and PS (never before `start`).
std::size_t trim_trailing_line_breaks(std::string_view text, std::size_t start, std::size_t end);

}  // namespace velumi::renderer
