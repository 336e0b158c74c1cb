/*
 * Keeps each thread's open spans as a linked stack, where opening pushes onto a thread-local
 * pointer and closing restores the outer span.
 */
#include "base/log/span.h"

namespace velumi::log {
namespace {

// The innermost span open on this thread.
thread_local const Span* innermost = nullptr;

}  // namespace

void SpanField::append_to(std::string& out) const {
  out.append(key_);
  out.push_back('=');
  append_(out, value_);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<SpanField> fields) {
  if (!enabled(level, target)) return;
  opened_ = true;
  outer_ = innermost;
  if (outer_) {
    // Copying the outer chain lets a record read one finished string instead of walking the spans.
    chain_ = outer_->chain_;
    chain_.push_back(':');
  }
  chain_.append(name);
  if (fields.size() > 0) {
    chain_.push_back('{');
    bool first = true;
    for (const SpanField& field : fields) {
      if (!first) chain_.push_back(' ');
      first = false;
      field.append_to(chain_);
    }
    chain_.push_back('}');
  }
  innermost = this;
}

Span::~Span() { close(); }

void Span::close() {
  // Without this, the destructor after an explicit close() would reset the pointer again.
  if (!opened_) return;
  opened_ = false;
  innermost = outer_;
}

std::string_view current_span_chain() { return innermost ? std::string_view(innermost->chain_) : std::string_view(); }

}  // namespace velumi::log
