#pragma once
// A request whose handler waits on an outside service (a provider, a font
// repository, the account service) or on a long computation (an engine run,
// an export) holds its connection and its thread all the while, and is
// never "waiting on its client", so the server never makes room by ending
// it. Each kind of such request gets a few places of its own: a request
// that finds them all taken is refused at once with 429, and the rest of
// the connection places stay free for the quick requests (the meta route,
// the event stream, the interface's assets).
//
//   auto strokes = WaitingPlaces::create("repair strokes", 8);
//   auto place = strokes->try_take();
//   if (!place) return strokes->refuse(res);
//   … the wait; the place is given back when `place` goes …

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rpc/server/api_error.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

class WaitingPlaces : public std::enable_shared_from_this<WaitingPlaces> {
 public:
  // A taken place; given back when it goes.
  class Place {
   public:
    Place(Place&& other) noexcept : places_(std::move(other.places_)) {}
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class WaitingPlaces;
    explicit Place(std::shared_ptr<WaitingPlaces> places) : places_(std::move(places)) {}
    std::shared_ptr<WaitingPlaces> places_;
  };

  // `what` names the requests in the refusal ("repair strokes").
  static std::shared_ptr<WaitingPlaces> create(std::string what, std::size_t limit);

  // None when every place is taken.
  std::optional<Place> try_take();
  // 429 {"status":429,"message":"too many {what} are waiting at once ({limit}); try again when one has finished"},
  // with "Retry-After: 1".
  void refuse(HttpResponse& res) const;
  ApiError refusal() const;
  // The refusal for a client that reads no Retry-After header (an agent's
  // tool call): "too many {what} are waiting at once ({limit}); try again in
  // 1 s, when one has finished".
  std::string retry_message() const;
  static constexpr int kRetryAfterSeconds = 1;

  std::size_t taken() const;
  std::size_t limit() const { return limit_; }

 private:
  WaitingPlaces(std::string what, std::size_t limit) : what_(std::move(what)), limit_(limit) {}
  void give_back();

  const std::string what_;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t taken_ = 0;
};

// `handler` run only while it holds one of `places`; refused with 429 when
// none is free.
RouteHandler with_waiting_place(std::shared_ptr<WaitingPlaces> places, RouteHandler handler);

// How many requests of each waiting kind may wait at once. Together they
// stay far below the connection caps (connection_limits.h).
namespace waiting_limits {
inline constexpr std::size_t repair_strokes = 8;
inline constexpr std::size_t font_fetches = 8;
inline constexpr std::size_t provider_catalogues = 4;
// Selections and unloads of the translation model waiting for the page
// being translated.
inline constexpr std::size_t llm_changes = 4;
inline constexpr std::size_t account_sign_ins = 8;
inline constexpr std::size_t exports = 2;
inline constexpr std::size_t project_changes = 16;
// First thumbnails whose decode waits for the decode budget: more than a
// browser's connections to one server (six), so the interface's own page
// list never meets the refusal.
inline constexpr std::size_t thumbnail_decodes = 8;
// The tool calls one agent session may have answered at once.
inline constexpr std::size_t session_tool_calls = 8;
}  // namespace waiting_limits

}  // namespace velumi::rpc
