#pragma once
// A timed span of a model's work: when it ends, one record at its level under
// its target, with the span's name as message, its fields and `elapsed_ms`
// (whole milliseconds); at most three fields of its own. Nothing is measured
// when the level is filtered out.
//
//   LogSpan span(kLogTarget, "postprocess_mask", {{"original_dimensions", "(1000, 500)"}});

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"

namespace velumi::ml {

class LogSpan {
 public:
  LogSpan(std::string_view target, std::string_view name, std::initializer_list<log::Field> fields = {},
          log::Level level = log::Level::debug);
  ~LogSpan();
  LogSpan(const LogSpan&) = delete;
  LogSpan& operator=(const LogSpan&) = delete;

  // Ends the span now (once); the destructor then does nothing.
  void end();

 private:
  bool active_;
  log::Level level_;
  std::string target_;
  std::string name_;
  std::vector<log::Field> fields_;
  std::chrono::steady_clock::time_point start_;
};

// "(w, h)": how sizes are recorded in span fields.
std::string dimensions_text(std::uint32_t width, std::uint32_t height);

}  // namespace velumi::ml
