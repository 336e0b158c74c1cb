#include "base/sync/memory_budget.h"

namespace velumi::sync {
namespace {

// Counts a reservation as waiting while it lives; changed under the
// budget's mutex only.
struct Waiting {
  explicit Waiting(std::uint32_t& n) : count(n) { ++count; }
  ~Waiting() { --count; }
  std::uint32_t& count;
};

}  // namespace

MemoryBudget::Share::~Share() {
  if (budget_) budget_->give_back(bytes_);
}

std::optional<MemoryBudget::Share> MemoryBudget::reserve(std::uint64_t bytes, const std::atomic<bool>& cancel) {
  std::unique_lock lock(mutex_);
  Waiting counted(waiting_);
  // The cancel flag has no wake-up of its own: it is looked at every 50 ms.
  while (!fits_locked(bytes)) {
    if (cancel.load()) return std::nullopt;
    returned_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return take_locked(bytes);
}

std::optional<MemoryBudget::Share> MemoryBudget::reserve_until(std::uint64_t bytes,
                                                               std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (fits_locked(bytes)) return take_locked(bytes);
  Waiting counted(waiting_);
  if (!returned_.wait_until(lock, deadline, [&] { return fits_locked(bytes); })) return std::nullopt;
  return take_locked(bytes);
}

std::uint64_t MemoryBudget::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::uint32_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

MemoryBudget::Share MemoryBudget::take_locked(std::uint64_t bytes) {
  reserved_ += bytes;
  ++holders_;
  return Share(this, bytes);
}

void MemoryBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    reserved_ -= bytes;
    --holders_;
  }
  returned_.notify_all();
}

}  // namespace velumi::sync
