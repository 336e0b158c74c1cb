/*
 * Counts the requests of one kind that wait at the same time and refuses those over the limit
 * instead of queueing them. A taken place is an object whose destruction lowers the count, so
 * every way out of a handler gives it back.
 */
#include "rpc/server/waiting_places.h"

#include <fmt/format.h>

namespace velumi::rpc {

WaitingPlaces::Place::~Place() {
  // A place that was moved from holds null and gives nothing back, so each taken place is counted
  // down once.
  if (places_) places_->give_back();
}

std::shared_ptr<WaitingPlaces> WaitingPlaces::create(std::string what, std::size_t limit) {
  return std::shared_ptr<WaitingPlaces>(new WaitingPlaces(std::move(what), limit));
}

std::optional<WaitingPlaces::Place> WaitingPlaces::try_take() {
  std::lock_guard lock(mutex_);
  if (taken_ >= limit_) return std::nullopt;
  ++taken_;
  return Place(shared_from_this());
}

void WaitingPlaces::give_back() {
  std::lock_guard lock(mutex_);
  --taken_;
}

std::size_t WaitingPlaces::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

ApiError WaitingPlaces::refusal() const {
  return ApiError{429, fmt::format("too many {} are waiting at once ({}); try again when one has finished", what_,
                                   limit_)};
}

std::string WaitingPlaces::retry_message() const {
  return fmt::format("too many {} are waiting at once ({}); try again in {} s, when one has finished", what_, limit_,
                     kRetryAfterSeconds);
}

void WaitingPlaces::refuse(HttpResponse& res) const {
  refusal().reply(res);
  res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
}

RouteHandler with_waiting_place(std::shared_ptr<WaitingPlaces> places, RouteHandler handler) {
  return [places = std::move(places), handler = std::move(handler)](const RouteRequest& in, HttpResponse& res) {
    auto place = places->try_take();
    if (!place) return places->refuse(res);
    // If the handler throws, `place` is destroyed during unwinding and the count still drops.
    handler(in, res);
    // A reply written from its buffer (an export) holds the place until
    // the client has taken it.
    res.held = std::make_shared<WaitingPlaces::Place>(std::move(*place));
  };
}

}  // namespace velumi::rpc
