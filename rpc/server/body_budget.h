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

#include <algorithm>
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
  // A body claims what has arrived plus at most this much ahead of it (see
  // Pace), so that a slow body declaring a gigabyte holds no more than it
  // sent.
  static constexpr std::size_t window = std::size_t{8} << 20;

  // How far a body's claim may run ahead of what has arrived: what it sent
  // in the last second, if it has sent as much again in this one, and at
  // most the window. A body that comes fast claims the window and grows its
  // claim seldom; a trickle, or a body that came fast and then slowed,
  // claims about what it sent, so that many of them hold no room they do
  // not fill.
  class Pace {
   public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds period{1000};

    explicit Pace(std::size_t window = BodyBudget::window, Clock::time_point start = Clock::now())
        : window_(window), start_(start) {}
    // `bytes` more arrived at `now`.
    void arrived(std::size_t bytes, Clock::time_point now = Clock::now());
    // How far ahead of its bytes a growing claim reaches.
    std::size_t ahead() const { return std::min({window_, last_, current_}); }
    // How far ahead a claim may stay before it is lowered: further than
    // either second warrants. Lowering only past this keeps a steady body's
    // claim from being lowered and grown again at each second's start.
    std::size_t slack() const { return 2 * std::min(window_, std::max(last_, current_)); }

   private:
    std::size_t window_;
    Clock::time_point start_;  // of the current second
    std::size_t last_ = 0;     // bytes of the second before it
    std::size_t current_ = 0;  // bytes of the current second so far
  };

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
    // Keeps the claim of a body that holds `held` bytes (and may come to at
    // most `most`) at its pace: when `held` outgrew it, grows it to `held`
    // and `pace.ahead()` more, never past `most` (as `resize_or_wait` does);
    // when it runs further ahead than `pace.slack()`, lowers it the same
    // way. False when it could not grow.
    bool follow(std::size_t held, std::size_t most, const Pace& pace, std::chrono::milliseconds patience);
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
