#include "rpc/server/body_budget.h"

#include <utility>

namespace velumi::rpc {

BodyBudget::Claim::Claim(Claim&& other) noexcept
    : budget_(std::move(other.budget_)), size_(std::exchange(other.size_, 0)), age_(std::exchange(other.age_, 0)) {}

BodyBudget::Claim& BodyBudget::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    resize(0);
    budget_ = std::move(other.budget_);
    size_ = std::exchange(other.size_, 0);
    age_ = std::exchange(other.age_, 0);
  }
  return *this;
}

BodyBudget::Claim::~Claim() { resize(0); }

bool BodyBudget::Claim::resize(std::size_t bytes) {
  if (!budget_) {
    size_ = bytes;
    return true;
  }
  if (bytes <= size_) {
    if (bytes == size_) return true;
    budget_->give_back(size_ - bytes);
    size_ = bytes;
    if (size_ == 0) {
      std::lock_guard lock(budget_->mutex_);
      budget_->holders_.erase(std::exchange(age_, 0));
    }
    return true;
  }
  if (!budget_->take(bytes - size_)) return false;
  if (size_ == 0) {
    std::lock_guard lock(budget_->mutex_);
    age_ = budget_->next_age_++;
    budget_->holders_.insert(age_);
  }
  size_ = bytes;
  return true;
}

bool BodyBudget::Claim::resize_or_wait(std::size_t bytes, std::chrono::milliseconds patience) {
  if (resize(bytes)) return true;
  // A claim that holds nothing yet is refused at once: it is the youngest.
  if (!budget_ || size_ == 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::unique_lock lock(budget_->mutex_);
  for (;;) {
    if (*budget_->holders_.begin() != age_) return false;
    // Growing a claim that holds bytes takes no lock: safe under this one.
    if (resize(bytes)) return true;
    if (budget_->given_back_.wait_until(lock, deadline) == std::cv_status::timeout) return resize(bytes);
  }
}

bool BodyBudget::Claim::follow(std::size_t held, std::size_t most, const Pace& pace,
                               std::chrono::milliseconds patience) {
  const std::size_t wanted = std::max(held, std::min(most, held + pace.ahead()));
  if (held > size_) return resize_or_wait(wanted, patience);
  if (size_ - held > pace.slack()) resize(wanted);
  return true;
}

void BodyBudget::Pace::arrived(std::size_t bytes, Clock::time_point now) {
  if (now - start_ >= period) {
    // A second without any bytes between them leaves nothing to go by.
    last_ = now - start_ < 2 * period ? current_ : 0;
    current_ = 0;
    start_ = now;
  }
  current_ += bytes;
}

bool BodyBudget::take(std::size_t more) {
  std::size_t claimed = claimed_.load();
  do {
    if (more > bytes_ - claimed) return false;
  } while (!claimed_.compare_exchange_weak(claimed, claimed + more));
  return true;
}

void BodyBudget::give_back(std::size_t less) {
  claimed_.fetch_sub(less);
  // Under the lock, so that a waiter that found no room is already waiting.
  { std::lock_guard lock(mutex_); }
  given_back_.notify_all();
}

}  // namespace velumi::rpc
