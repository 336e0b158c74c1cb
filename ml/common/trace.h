#pragma once
// Names the intermediates of a forward pass so that a test can compare any of
// them with a reference computed from the same weights:
//
//   x = block.forward(x);
//   trace(x, "ffn_out", layer);      // recorded as "ffn_out.3"
//
// A no-op unless a test installs a recorder on its thread with `TraceGuard`.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

namespace velumi::ml {

class TraceRecorder {
 public:
  virtual ~TraceRecorder() = default;
  virtual void record(std::string_view name, const at::Tensor& value) = 0;
};

void trace(const at::Tensor& value, std::string_view name);
void trace(const at::Tensor& value, std::string_view name, std::int64_t layer);

// Installs `recorder` for the calling thread for the life of the guard.
class TraceGuard {
 public:
  explicit TraceGuard(TraceRecorder& recorder);
  ~TraceGuard();
  TraceGuard(const TraceGuard&) = delete;
  TraceGuard& operator=(const TraceGuard&) = delete;

 private:
  TraceRecorder* previous_;
};

// Keeps a detached copy of every traced tensor; a repeated name keeps the last.
class TensorTrace final : public TraceRecorder {
 public:
  void record(std::string_view name, const at::Tensor& value) override;
  // An undefined tensor when `name` was never traced.
  at::Tensor get(std::string_view name) const;
  // Names in the order they were first traced.
  const std::vector<std::string>& names() const { return order_; }

 private:
  std::map<std::string, at::Tensor, std::less<>> values_;
  std::vector<std::string> order_;
};

}  // namespace velumi::ml
