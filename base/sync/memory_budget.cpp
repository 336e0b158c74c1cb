#include "base/sync/memory_budget.h"

#include <algorithm>
#include <limits>

namespace velumi::sync {

// Counts a reservation as waiting while it lives; made and dropped under
// the budget's mutex only. Its leaving may let a larger one go, so the
// others look again.
class MemoryBudget::Waiting {
 public:
  Waiting(MemoryBudget& budget, std::uint64_t bytes) : budget_(budget), at_(budget.waiting_.insert(bytes)) {}
  ~Waiting() {
    budget_.waiting_.erase(at_);
    budget_.returned_.notify_all();
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  MemoryBudget& budget_;
  std::multiset<std::uint64_t>::iterator at_;
};

MemoryBudget::MemoryBudget(std::uint64_t bytes, SmallRoom small)
    : capacity_(bytes), small_{std::min(small.bytes, bytes), small.bytes ? small.largest : std::numeric_limits<std::uint64_t>::max()} {}

MemoryBudget::Share::~Share() {
  if (budget_) budget_->give_back(bytes_);
}

namespace {

// What is left of `room` once `held` is taken; a reservation that went
// through alone may hold more than the room.
std::uint64_t left_of(std::uint64_t room, std::uint64_t held) { return held < room ? room - held : 0; }

}  // namespace

bool MemoryBudget::fits_locked(std::uint64_t bytes) const {
  if (holders_ == 0) return true;
  if (bytes > left_of(capacity_, reserved_)) return false;
  return is_small(bytes) || bytes <= left_of(capacity_ - small_.bytes, reserved_large_);
}

// Fitting is monotonic in size (what does not fit, nothing larger fits), so
// a smaller reservation waiting that blocks this one fits too and is about
// to take its room.
bool MemoryBudget::may_take_locked(std::uint64_t bytes) const {
  return fits_locked(bytes) && (waiting_.empty() || *waiting_.begin() >= bytes);
}

std::optional<MemoryBudget::Share> MemoryBudget::reserve(std::uint64_t bytes, const std::atomic<bool>& cancel) {
  std::unique_lock lock(mutex_);
  if (may_take_locked(bytes)) return take_locked(bytes);
  Waiting counted(*this, bytes);
  // The cancel flag has no wake-up of its own: it is looked at every 50 ms.
  while (!may_take_locked(bytes)) {
    if (cancel.load()) return std::nullopt;
    returned_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return take_locked(bytes);
}

std::optional<MemoryBudget::Share> MemoryBudget::reserve_until(std::uint64_t bytes,
                                                               std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (may_take_locked(bytes)) return take_locked(bytes);
  Waiting counted(*this, bytes);
  if (!returned_.wait_until(lock, deadline, [&] { return may_take_locked(bytes); })) return std::nullopt;
  return take_locked(bytes);
}

std::uint64_t MemoryBudget::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::uint64_t MemoryBudget::reserved_large() const {
  std::lock_guard lock(mutex_);
  return reserved_large_;
}

std::uint32_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(waiting_.size());
}

MemoryBudget::Share MemoryBudget::take_locked(std::uint64_t bytes) {
  reserved_ += bytes;
  if (!is_small(bytes)) reserved_large_ += bytes;
  ++holders_;
  return Share(this, bytes);
}

void MemoryBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    reserved_ -= bytes;
    if (!is_small(bytes)) reserved_large_ -= bytes;
    --holders_;
  }
  returned_.notify_all();
}

}  // namespace velumi::sync
