#pragma once
// The event stream: every event of the bus as a server-sent event whose id
// is the bus's sequence number, so a client that reconnects with
// "Last-Event-ID" gets what it missed from the bus's history. A new client,
// one that missed more than the history holds, and one whose live receiver
// fell behind receive a snapshot of all jobs and downloads (a frame without
// id, so it does not move the client's last id). Fifteen seconds without a
// frame give a keep-alive comment.
//
// `EventStream` is the per-connection frame generator, independent of HTTP;
// `events_routes` wires it to GET "/events".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events/event_bus.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

inline constexpr std::string_view keep_alive_frame = ":\n\n";

// The resume point of a "last-event-id" header value: an unsigned 64-bit
// decimal with one optional leading '+'; anything else is none.
std::optional<std::uint64_t> read_last_event_id(std::optional<std::string_view> header);

// "id: <seq>\ndata: <json>\n\n"
std::string to_sse_event(const app::BusItem& item);
// The snapshot frame ("data: ...\n\n", no id), built from the registries now.
std::string build_snapshot_event(const RpcState& state);

class EventStream {
 public:
  // Subscribes to the bus at once, so nothing published from now on is missed.
  EventStream(std::shared_ptr<RpcState> state, std::optional<std::uint64_t> resume);

  // The frames to send next: on the first call the opening (snapshot and/or
  // replay), then the live events that arrive before `deadline`. Empty when
  // nothing came; none when the bus is closed and the stream should end.
  std::optional<std::string> next(std::chrono::steady_clock::time_point deadline);

 private:
  std::string opening();

  std::shared_ptr<RpcState> state_;
  std::optional<std::uint64_t> resume_;
  app::BusSubscriber live_;
  bool opened_ = false;
};

struct EventStreamOptions {
  std::chrono::milliseconds keep_alive{15'000};
  // How often a waiting stream looks whether the server is stopping.
  std::chrono::milliseconds poll{200};
};

// GET "/events" takes one of the server's stream places (`RpcState::streams`)
// for as long as the stream lasts; with none left it answers 503 "too many
// event streams" and closes the connection, so a client that opens streams
// and never reads them cannot use up the connections other requests need.

// GET "/events" (handler `events`).
std::vector<Route> events_routes(std::shared_ptr<RpcState> state, EventStreamOptions options = {});

}  // namespace velumi::rpc
