#pragma once
// The memory that request bodies buffered at once may take, shared by every
// request of the server. The body limit bounds one request; this bounds
// them together, so that a few concurrent large bodies cannot take the
// machine's memory. A buffer claims what it allocates before it allocates
// it, and the claim goes back when the buffer goes.
//
//   auto budget = BodyBudget::create(bytes);
//   BodyBudget::Claim claim(budget);
//   if (!claim.resize(capacity)) return refuse(503);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace velumi::rpc {

class BodyBudget {
 public:
  // A body claims what has arrived plus at most this much ahead of it, so
  // that a slow body declaring a gigabyte holds no more than it sent.
  static constexpr std::size_t window = std::size_t{8} << 20;

  static std::shared_ptr<BodyBudget> create(std::size_t bytes) {
    return std::shared_ptr<BodyBudget>(new BodyBudget(bytes));
  }

  // Bytes claimed now, by all claims together.
  std::size_t claimed() const { return claimed_; }
  std::size_t bytes() const { return bytes_; }

  // A part of the budget, empty at first.
  class Claim {
   public:
    explicit Claim(std::shared_ptr<BodyBudget> budget = nullptr) : budget_(std::move(budget)) {}
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim();

    // Makes the claim `bytes` large; false (and the claim unchanged) when
    // the budget has not that much left. Without a budget, always true.
    bool resize(std::size_t bytes);
    // Like `resize`, but the oldest claim that holds bytes waits up to
    // `patience` for room instead of failing at once. Bodies that grow side
    // by side can fill the budget together; were each refused at the same
    // moment, none would get through. The younger ones are refused and give
    // their bytes back, so the oldest one always can.
    bool resize_or_wait(std::size_t bytes, std::chrono::milliseconds patience);
    std::size_t size() const { return size_; }

   private:
    std::shared_ptr<BodyBudget> budget_;
    std::size_t size_ = 0;
    std::uint64_t age_ = 0;  // the claim's place in the order claims began holding bytes
  };

 private:
  explicit BodyBudget(std::size_t bytes) : bytes_(bytes) {}
  bool take(std::size_t more);
  void give_back(std::size_t less);

  const std::size_t bytes_;
  std::atomic<std::size_t> claimed_{0};
  // The claims that hold bytes, by age; guarded by `mutex_`, which also
  // orders a waiter's check against the release that wakes it.
  std::mutex mutex_;
  std::condition_variable given_back_;
  std::set<std::uint64_t> holders_;
  std::uint64_t next_age_ = 1;
};

}  // namespace velumi::rpc
