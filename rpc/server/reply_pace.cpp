#include "rpc/server/reply_pace.h"

#include <algorithm>

namespace velumi::rpc {
namespace {

// The time `min_write_rate` takes to free two of the connection's segments.
ReplyPace::Duration window_opening(const ConnectionLimits& limits, std::uint64_t segment) {
  return std::chrono::milliseconds(2 * segment * 1000 / std::max<std::uint64_t>(limits.min_write_rate, 1));
}

}  // namespace

ReplyPace::ReplyPace(const ConnectionLimits& limits, std::uint64_t segment)
    : grace_(limits.write_rate_grace),
      rate_(std::max<std::uint64_t>(limits.min_write_rate, 1)),
      stall_limit_(limits.io_timeout + window_opening(limits, segment)) {}

void ReplyPace::taken(Duration waited, std::uint64_t taken) {
  ahead_ -= std::max(waited - judged_at_, Duration::zero());
  judged_at_ = std::max(judged_at_, waited);
  if (taken > taken_) {
    // The time the minimum rate takes for the new bytes; more than makes
    // up any lag and fills the credit is never needed (nor overflows).
    const double seconds = static_cast<double>(taken - taken_) / static_cast<double>(rate_);
    const auto most = std::chrono::duration<double>(grace_ - std::min(ahead_, grace_));
    ahead_ += std::chrono::duration_cast<Duration>(std::min(std::chrono::duration<double>(seconds), most));
    taken_ = taken;
    taken_at_ = waited;
  }
  ahead_ = std::min(ahead_, grace_);
}

ReplyPace::Verdict ReplyPace::judge(Duration waited) const {
  const Duration ahead = ahead_ - std::max(waited - judged_at_, Duration::zero());
  if (waited - taken_at_ > stall_limit_ || ahead < -grace_) return Verdict::too_slow;
  return ahead >= Duration::zero() ? Verdict::keeping_rate : Verdict::behind_rate;
}

}  // namespace velumi::rpc
