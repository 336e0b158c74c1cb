#pragma once
// The agent endpoint "/mcp": the streamable HTTP transport of the Model
// Context Protocol with sessions. POST carries client messages and answers
// each request on a server-sent-event stream of its own; GET opens the
// session's stream for messages the server starts (it starts none, so only
// keep-alives flow); DELETE ends the session. Requests are checked before
// anything runs (Host allow-list, method, Accept, Content-Type, session,
// protocol revision) and refused with plain text.
//
// Sessions live in memory: a session ends on DELETE or after the idle
// limit without traffic; requests naming it later get 404. At most
// `max_sessions` live at once (mcp_sessions.h says which one makes room;
// a new session that none may make room for gets 503).
//
// What a client can hold is bounded: a body is read up to `max_body` (413
// past it, chunked bodies too); a session has one GET stream, and a second
// replaces the first; a session has at most `max_tool_calls` tool calls
// answered at once; GET streams take their places among the server's
// streams, shared with the event stream (503 when none is left); errors
// quote at most `kMaxQuotedBytes` of what the client sent. Every request
// (GET included) that a browser marks as coming from a page of another
// origin is refused with 403, as the API refuses them.
//
//   mount_mcp_service(*server, state, version);

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/sync/clock.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/http_server.h"

namespace velumi::rpc::mcp {

struct McpSettings {
  std::chrono::milliseconds keep_alive{15'000};
  std::chrono::milliseconds retry{3'000};
  std::chrono::milliseconds idle_limit{300'000};
  // How often open streams look whether their session or the server ended.
  std::chrono::milliseconds poll{250};
  std::size_t max_sessions = 64;
  // A session idle this long may end to make room for a new one.
  std::chrono::milliseconds evictable_after{60'000};
  // The clock of session activity (idle limit, room making).
  const sync::Clock* clock = &sync::system_clock();
  std::size_t max_body = std::size_t{16} << 20;
  // The tool calls one session may have answered at once; past them a call
  // fails at once with a message that says to try again.
  std::size_t max_tool_calls = waiting_limits::session_tool_calls;
};

void mount_mcp_service(HttpServer& server, std::shared_ptr<RpcState> state, std::string version,
                       McpSettings settings = {});

}  // namespace velumi::rpc::mcp
