#include "rpc/server/body_budget.h"

#include <utility>

namespace velumi::rpc {

BodyBudget::Claim::Claim(Claim&& other) noexcept
    : budget_(std::move(other.budget_)), size_(std::exchange(other.size_, 0)) {}

BodyBudget::Claim& BodyBudget::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    resize(0);
    budget_ = std::move(other.budget_);
    size_ = std::exchange(other.size_, 0);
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
    budget_->claimed_.fetch_sub(size_ - bytes);
    size_ = bytes;
    return true;
  }
  const std::size_t more = bytes - size_;
  std::size_t claimed = budget_->claimed_.load();
  do {
    if (more > budget_->bytes_ - claimed) return false;
  } while (!budget_->claimed_.compare_exchange_weak(claimed, claimed + more));
  size_ = bytes;
  return true;
}

}  // namespace velumi::rpc
