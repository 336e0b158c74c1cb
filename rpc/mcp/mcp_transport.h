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
// limit without traffic; requests naming it later get 404.
//
//   mount_mcp_service(*server, state, version);

#include <chrono>
#include <memory>
#include <string>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/http_server.h"

namespace velumi::rpc::mcp {

struct McpSettings {
  std::chrono::milliseconds keep_alive{15'000};
  std::chrono::milliseconds retry{3'000};
  std::chrono::milliseconds idle_limit{300'000};
  // How often open streams look whether their session or the server ended.
  std::chrono::milliseconds poll{250};
};

void mount_mcp_service(HttpServer& server, std::shared_ptr<RpcState> state, std::string version,
                       McpSettings settings = {});

}  // namespace velumi::rpc::mcp
