#pragma once
// The answers of the agent endpoint, one JSON-RPC request at a time: the
// server's identity, ping, the tool list and tool calls, the empty lists of
// what the server does not offer, and -32601 for everything else. Holds no
// state of its own; each session has one.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "rpc/mcp/mcp_tools.h"

namespace velumi::rpc::mcp {

inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
// The revisions accepted in the "MCP-Protocol-Version" request header.
inline constexpr std::string_view kKnownProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

using RequestOutcome = std::expected<json::Value, ToolError>;

class McpServer {
 public:
  McpServer(std::shared_ptr<RpcState> state, std::string version) : state_(std::move(state)), version_(std::move(version)) {}

  // {"protocolVersion", "capabilities": {"tools": {}}, "serverInfo": {"name", "version"}}.
  json::Value get_info() const;

  // Answers one request. `first_exchange` marks the initialize request that
  // created the session: only there is the protocol revision lowered to the
  // client's.
  RequestOutcome handle_request(std::string_view method, const json::Value& params, bool first_exchange = false) const;

 private:
  RequestOutcome call_tool(const json::Value& params) const;

  std::shared_ptr<RpcState> state_;
  std::string version_;
};

// The revision answered to a client that asked for `requested`: the
// client's when it is one of the known ones, else ours.
std::string negotiated_protocol_version(std::string_view requested);

// {"content": [{"type": "text", "text": compact JSON}], "structuredContent", "isError": false};
// a record that is no object (null) goes as text only.
json::Value tool_result(const json::Value& record);

}  // namespace velumi::rpc::mcp
