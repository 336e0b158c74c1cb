#pragma once
// A timed span of a model's work: a log span (records written inside it carry
// it, base/log/span.h) that, when it ends, writes one record at its level
// under its target with the span's name as message and `elapsed_ms` (whole
// milliseconds) as field; the span's own fields are in the record's chain.
// Nothing is formatted or measured when the level is filtered out.
//
//   LogSpan span(kLogTarget, "postprocess_mask", {{"original_dimensions", Dimensions{1000, 500}}});

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log/span.h"

namespace velumi::ml {

class LogSpan {
 public:
  LogSpan(std::string_view target, std::string_view name, std::initializer_list<log::SpanField> fields = {},
          log::Level level = log::Level::debug);
  ~LogSpan();
  LogSpan(const LogSpan&) = delete;
  LogSpan& operator=(const LogSpan&) = delete;

  // Ends the span now (once); the destructor then does nothing. The spans
  // opened inside it must have ended.
  void end();

 private:
  log::Span span_;
  log::Level level_;
  std::string target_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

// A size as span fields and messages print it: "(w, h)".
struct Dimensions {
  std::uint32_t width;
  std::uint32_t height;
};

}  // namespace velumi::ml

template <>
struct fmt::formatter<velumi::ml::Dimensions> : fmt::formatter<std::string_view> {
  auto format(const velumi::ml::Dimensions& d, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({}, {})", d.width, d.height);
  }
};
