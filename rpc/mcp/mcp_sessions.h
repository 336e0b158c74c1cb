#pragma once
// The agent endpoint's sessions: what the server keeps of each (its answer
// object, what it uses of the client's initialize parameters, its activity
// and its one session stream) and the registry that bounds them.
//
// The registry holds at most `max_sessions`. A new session past that ends
// the session that was active least recently, but only one that is idle
// (no request being answered, no stream open) and has been so for at least
// `evictable_after`: a burst of new sessions never ends one that an agent
// used moments ago. When no session may make room, the new one is refused.
// A session past its idle limit ends when it is next looked up or when room
// is made, so no request walks every session. Activity is timed on the
// given clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json/value.h"
#include "base/sync/clock.h"
#include "rpc/mcp/mcp_server.h"
#include "rpc/server/stream_slots.h"
#include "rpc/server/waiting_places.h"

namespace velumi::rpc::mcp {

using SteadyClock = std::chrono::steady_clock;

// The members of the client's initialize parameters that the server uses
// (in its log), each cut to `kMaxQuotedBytes`; the rest is not kept.
struct PeerInfo {
  std::string protocol_version;
  std::string client_name;
  std::string client_version;
};
PeerInfo peer_info(const json::Value& params);

class McpSession {
 public:
  McpSession(std::string id, McpServer server, PeerInfo peer, const sync::Clock& clock = sync::system_clock(),
             std::size_t max_tool_calls = waiting_limits::session_tool_calls)
      : id(std::move(id)),
        server(std::move(server)),
        peer(std::move(peer)),
        tool_calls(WaitingPlaces::create("tool calls of one session", max_tool_calls)),
        clock_(clock) {}

  const std::string id;
  const McpServer server;
  const PeerInfo peer;
  // The tool calls being answered in this session: each runs on a thread of
  // its own while its request waits, so an agent cannot pile them up.
  const std::shared_ptr<WaitingPlaces> tool_calls;

  void touch();
  SteadyClock::time_point last_activity() const;
  void end();

  // Marks the session busy for as long as the handle lives.
  std::shared_ptr<const void> mark_busy();
  bool busy() const;

  // The session stream's place among the server's streams: the one the
  // stream open now holds (unless it was asked to yield), so a stream that
  // replaces it takes no second place; null when there is none.
  StreamSlots::Slot stream_slot(StreamSlots& slots);
  // Makes a new session stream the current one; the one before ends.
  std::uint64_t replace_stream();
  // Waits until `deadline` for session stream `stream` to be over: the
  // session ended or another stream replaced it.
  bool stream_over(std::uint64_t stream, SteadyClock::time_point deadline);

 private:
  const sync::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  SteadyClock::time_point last_activity_ = clock_.now();
  bool ended_ = false;
  std::uint64_t stream_ = 0;
  std::weak_ptr<const StreamSlots::Place> stream_slot_;
  std::shared_ptr<std::atomic<int>> busy_ = std::make_shared<std::atomic<int>>(0);
};

class McpSessionRegistry {
 public:
  McpSessionRegistry(std::size_t max_sessions, std::chrono::milliseconds idle_limit,
                     std::chrono::milliseconds evictable_after, const sync::Clock& clock = sync::system_clock())
      : max_sessions_(max_sessions), idle_limit_(idle_limit), evictable_after_(evictable_after), clock_(clock) {}

  // Adds `session`, making room as the header says; false when it cannot.
  bool add(std::shared_ptr<McpSession> session);
  // The live session `id` names, or null.
  std::shared_ptr<McpSession> find(std::string_view id);
  // Ends the session on its client's request.
  void remove(const std::string& id);
  std::size_t size() const;

 private:
  using Map = std::unordered_map<std::string, std::shared_ptr<McpSession>>;
  bool expired(const McpSession& session, SteadyClock::time_point now) const;
  void end_locked(Map::iterator it, std::string_view reason);

  std::size_t max_sessions_;
  std::chrono::milliseconds idle_limit_;
  std::chrono::milliseconds evictable_after_;
  const sync::Clock& clock_;
  mutable std::shared_mutex mutex_;
  Map sessions_;
};

}  // namespace velumi::rpc::mcp
