#include "ml/support/log_span.h"

#include <fmt/format.h>

namespace velumi::ml {

LogSpan::LogSpan(std::string_view target, std::string_view name, std::initializer_list<log::Field> fields,
                 log::Level level)
    : active_(log::enabled(level, target)), level_(level) {
  if (!active_) return;
  target_ = target;
  name_ = name;
  fields_.assign(fields.begin(), fields.end());
  start_ = std::chrono::steady_clock::now();
}

LogSpan::~LogSpan() { end(); }

void LogSpan::end() {
  if (!active_) return;
  active_ = false;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  const log::Field took("elapsed_ms", elapsed.count());
  // log::write takes its fields as an initializer list only.
  const auto& f = fields_;
  switch (f.size()) {
    case 0: log::write(level_, target_, name_, {took}); break;
    case 1: log::write(level_, target_, name_, {f[0], took}); break;
    case 2: log::write(level_, target_, name_, {f[0], f[1], took}); break;
    default: log::write(level_, target_, name_, {f[0], f[1], f[2], took}); break;
  }
}

std::string dimensions_text(std::uint32_t width, std::uint32_t height) { return fmt::format("({}, {})", width, height); }

}  // namespace velumi::ml
