/*
 * Passes a traced tensor to the recorder installed on the calling thread, if there is one. Each
 * guard puts back the recorder it replaced, so nested guards must end in reverse order, on the
 * thread that created them.
 */
#include "ml/common/trace.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

namespace velumi::ml {
namespace {
thread_local TraceRecorder* t_recorder = nullptr;
}

void trace(const at::Tensor& value, std::string_view name) {
  if (t_recorder != nullptr) t_recorder->record(name, value);
}

void trace(const at::Tensor& value, std::string_view name, std::int64_t layer) {
  if (t_recorder != nullptr) t_recorder->record(fmt::format("{}.{}", name, layer), value);
}

TraceGuard::TraceGuard(TraceRecorder& recorder) : previous_(t_recorder) { t_recorder = &recorder; }

TraceGuard::~TraceGuard() { t_recorder = previous_; }

void TensorTrace::record(std::string_view name, const at::Tensor& value) {
  auto it = values_.find(name);
  // clone gives the record its own storage, so a later in-place write to the traced tensor leaves
  // it unchanged.
  at::Tensor copy = value.detach().clone();
  if (it == values_.end()) {
    values_.emplace(std::string(name), std::move(copy));
    order_.emplace_back(name);
  } else {
    it->second = std::move(copy);
  }
}

at::Tensor TensorTrace::get(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? at::Tensor() : it->second;
}

}  // namespace velumi::ml
