#pragma once
// A span names the scope a thread is working in: "run", then "step" with the
// engine and page, then "inference" in the model. While it is open, every
// record the same thread writes carries the chain of open spans, outermost
// first:
//
//   log::Span step(log::Level::info, "velumi_app::pipeline", "step", {{"engine", id}, {"page", page}});
//   log::warn(...);  // spans = "run:step{engine=lama-manga page=0d5c…}"
//
// A span opens only when a record at its level and target would pass the
// filter. One that does not open costs a filter check: its fields are not
// formatted and nothing is allocated, so hot inference code can open debug
// spans freely. Spans live on the stack of the thread that opened them
// (closing restores the outer chain) and are never seen by other threads.

#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log/log.h"

namespace velumi::log {

// A span field, formatted only if its span opens. It refers to its value,
// which only has to outlive the span's construction.
class SpanField {
 public:
  template <class T>
  SpanField(std::string_view key, const T& value)
      : key_(key), value_(&value), append_([](std::string& out, const void* v) {
          fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(v));
        }) {}

  // Appends "key=value".
  void append_to(std::string& out) const;

 private:
  std::string_view key_;
  const void* value_;
  void (*append_)(std::string& out, const void* value);
};

class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<SpanField> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Whether the filter let it open (and records carry it).
  bool opened() const { return opened_; }
  // Closes it before its scope ends, once; the spans opened inside it must
  // be closed already.
  void close();

 private:
  const Span* outer_ = nullptr;
  // This span and the ones around it, as records carry them.
  std::string chain_;
  bool opened_ = false;

  friend std::string_view current_span_chain();
};

// The chain of the spans open on this thread ("" outside any).
std::string_view current_span_chain();

}  // namespace velumi::log
