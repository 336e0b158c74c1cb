#include "rpc/events/event_stream.h"

#include <algorithm>
#include <charconv>

#include "rpc/server/api_error.h"
#include "rpc/wire/event_writer.h"

namespace velumi::rpc {
namespace {

using SteadyClock = std::chrono::steady_clock;

template <class V>
std::vector<V> values_of(const std::vector<std::pair<std::string, V>>& entries) {
  std::vector<V> values;
  values.reserve(entries.size());
  for (const auto& entry : entries) values.push_back(entry.second);
  return values;
}

}  // namespace

std::optional<std::uint64_t> read_last_event_id(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;  // overflow
  return value;
}

std::string to_sse_event(const app::BusItem& item) {
  std::string frame = "id: " + std::to_string(item.first) + "\ndata: ";
  frame += wire::app_event_to_json(item.second);
  frame += "\n\n";
  return frame;
}

std::string build_snapshot_event(const RpcState& state) {
  app::events::Snapshot snapshot{values_of(state.jobs()->entries()), values_of(state.downloads()->entries())};
  return "data: " + wire::app_event_to_json(app::AppEvent(std::move(snapshot))) + "\n\n";
}

EventStream::EventStream(std::shared_ptr<RpcState> state, std::optional<std::uint64_t> resume)
    : state_(std::move(state)), resume_(resume), live_(state_->bus()->subscribe()) {}

std::string EventStream::opening() {
  if (!resume_) return build_snapshot_event(*state_);
  const std::uint64_t n = *resume_;
  auto replay = state_->bus()->replay_since(n);
  bool gap;
  if (!replay.empty()) {
    gap = replay.front().first > n + 1;
  } else {
    auto latest = state_->bus()->latest_seq();
    gap = latest && *latest > n;
  }
  std::string frames = gap ? build_snapshot_event(*state_) : std::string();
  for (const auto& item : replay) frames += to_sse_event(item);
  return frames;
}

std::optional<std::string> EventStream::next(SteadyClock::time_point deadline) {
  std::string frames;
  if (!opened_) {
    opened_ = true;
    frames = opening();
  }
  // Drain what is already there, then wait only if nothing is to be sent.
  for (;;) {
    auto received = frames.empty() ? live_.recv_until(deadline) : live_.try_recv();
    if (auto* item = std::get_if<app::BusItem>(&received)) {
      frames += to_sse_event(*item);
    } else if (std::holds_alternative<sync::Lagged>(received)) {
      frames += build_snapshot_event(*state_);
    } else if (std::holds_alternative<sync::Closed>(received)) {
      if (frames.empty()) return std::nullopt;
      return frames;
    } else {
      return frames;  // Empty
    }
  }
}

std::vector<Route> events_routes(std::shared_ptr<RpcState> state, EventStreamOptions options) {
  auto events = [state, options](const RouteRequest& in, HttpResponse& res) {
    // Held by the reply's content provider: the place is given back when
    // the server lets the stream go, however it ended.
    StreamSlots::Slot slot = state->streams()->try_take();
    if (!slot) {
      ApiError{503, "too many event streams"}.reply(res);
      res.set_header("Connection", "close");
      return;
    }
    std::optional<std::string> header;
    if (in.http.has_header("Last-Event-ID")) header = in.http.get_header_value("Last-Event-ID");
    auto stream = std::make_shared<EventStream>(state, read_last_event_id(header));
    auto last_frame = std::make_shared<SteadyClock::time_point>(SteadyClock::now());
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    // Called again and again by the server for the life of the connection;
    // each call waits at most one poll period, so a stopping server ends the
    // stream promptly.
    res.set_chunked_content_provider(
        "text/event-stream", [stream, last_frame, options, slot](std::size_t, DataSink& sink) {
          // A newer stream has its place: this one ends, and its client
          // resumes with Last-Event-ID.
          if (slot->yielded()) {
            sink.done();
            return true;
          }
          auto keep_alive_at = *last_frame + options.keep_alive;
          auto frames = stream->next(std::min(keep_alive_at, SteadyClock::now() + options.poll));
          if (!frames) {
            sink.done();
            return true;
          }
          if (frames->empty()) {
            // A client that went away gives its stream place back now, not
            // at the next keep-alive.
            if (SteadyClock::now() < keep_alive_at) return sink.is_writable();
            frames = std::string(keep_alive_frame);
          }
          *last_frame = SteadyClock::now();
          return sink.write(frames->data(), frames->size());
        });
  };
  return {Route{"GET", "/events", "events", std::move(events), RouteGroup::prebootstrap}};
}

}  // namespace velumi::rpc
