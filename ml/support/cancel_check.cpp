/*
 * Keeps one probe pointer per thread, which scopes swap in and put back like a stack, and which
 * both checks ask, reporting a stop as an error value or as an exception.
 */
#include "ml/support/cancel_check.h"

#include <stdexcept>

namespace velumi::ml {
namespace {

thread_local const CancelProbe* thread_cancel_probe = nullptr;

bool stop_requested() { return thread_cancel_probe != nullptr && (*thread_cancel_probe)(); }

}  // namespace

CancelScope::CancelScope(const std::atomic<bool>* flag) : previous_(thread_cancel_probe) {
  if (flag == nullptr) {
    // A null flag hides an outer scope's probe until this scope ends; it does not inherit it.
    thread_cancel_probe = nullptr;
    return;
  }
  // The lambda keeps the bare pointer, so the flag must outlive the scope.
  own_ = [flag] { return flag->load(std::memory_order_relaxed); };
  thread_cancel_probe = &own_;
}

CancelScope::CancelScope(const CancelProbe* probe) : previous_(thread_cancel_probe) {
  // An empty `std::function` counts as null, since calling it would throw.
  thread_cancel_probe = probe != nullptr && *probe ? probe : nullptr;
}

// Scopes must end in reverse order on the thread that made them, or a stale pointer is put back.
CancelScope::~CancelScope() { thread_cancel_probe = previous_; }

const CancelProbe* current_cancel_probe() { return thread_cancel_probe; }

Result<void> check_cancelled() {
  if (stop_requested()) return fail("cancelled");
  return {};
}

void throw_if_cancelled() {
  if (stop_requested()) throw std::runtime_error("cancelled");
}

}  // namespace velumi::ml
