#include "ml/support/log_span.h"

namespace velumi::ml {

LogSpan::LogSpan(std::string_view target, std::string_view name, std::initializer_list<log::SpanField> fields,
                 log::Level level)
    : span_(level, target, name, fields), level_(level) {
  if (!span_.opened()) return;
  target_ = target;
  name_ = name;
  start_ = std::chrono::steady_clock::now();
}

LogSpan::~LogSpan() { end(); }

void LogSpan::end() {
  if (!span_.opened()) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  // Written inside the span, so that its chain names the span and its fields.
  log::write(level_, target_, name_, {{"elapsed_ms", elapsed.count()}});
  span_.close();
}

}  // namespace velumi::ml
