#include "rpc/server/body_pace.h"

#include <algorithm>

namespace velumi::rpc {
namespace {

// A deadline never grows past this, whatever the length and rate (the
// routes' limits keep it far below: 1 GiB at 1 MiB/s is 17 minutes).
constexpr double kLongestTransferSeconds = 24 * 3600;

}  // namespace

BodyPace::BodyPace(const ConnectionLimits& limits, std::uint64_t bytes_per_second,
                   std::optional<std::uint64_t> declared_length)
    : recent_(limits.body_rate_grace, bytes_per_second, limits.body_rate_grace / 8),
      base_deadline_(limits.body_deadline),
      rate_(bytes_per_second),
      declared_length_(declared_length) {}

void BodyPace::arrived(Duration waited, std::uint64_t total) {
  total_ = std::max(total_, total);
  recent_.arrived(waited, total);
}

BodyPace::Duration BodyPace::deadline() const {
  if (rate_ == 0) return base_deadline_;
  const std::uint64_t length = declared_length_.value_or(total_);
  const double seconds = static_cast<double>(length) / static_cast<double>(rate_);
  return base_deadline_ +
         std::chrono::ceil<Duration>(std::chrono::duration<double>(std::min(seconds, kLongestTransferSeconds)));
}

BodyPace::Duration BodyPace::wait_left(Duration waited, Duration elapsed) const {
  return std::max(std::min(recent_.wait_left(waited), deadline() - elapsed), Duration::zero());
}

}  // namespace velumi::rpc
