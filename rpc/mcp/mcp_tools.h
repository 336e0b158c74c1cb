#pragma once
// The six tools of the agent endpoint and their table. Each tool reads its
// arguments (when it has any), checks that the application is published,
// calls the same application operation as the HTTP routes and answers a
// small JSON record. Failures carry a JSON-RPC code and the outermost
// message of the error only.
//
// Paths from agents: `velumi.open_project` accepts only project directories
// directly inside the projects root of the data directory, named as the
// project store names them (a relative path is taken inside the root).
// `velumi.start_pipeline` checks its steps and starts a job as the
// pipelines route does: listed among the operations and cancellable.
//
// `velumi.open_project` and `velumi.close_project` wait for the open
// project's jobs as the project routes do, so they hold one of the same
// places (`RpcState::project_changes`) while they run; when none is free the
// call fails at once (-32603) with a message that says to try again in 1 s.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/json/value.h"

namespace velumi::rpc {
class RpcState;  // rpc/bootstrap/rpc_state.h: the tools reach the program through it
}  // namespace velumi::rpc

namespace velumi::rpc::mcp {

inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct ToolError {
  int code;
  std::string message;
  bool operator==(const ToolError&) const = default;
};

// A tool's answer: its result record as a JSON value.
using ToolOutcome = std::expected<json::Value, ToolError>;

struct McpTool {
  std::string name;
  std::string description;
  std::shared_ptr<const json::Value> input_schema;
  std::function<ToolOutcome(const json::Value& arguments)> call;
};

// Keyed by name; iteration gives the byte order of the names.
using McpToolTable = std::map<std::string, McpTool, std::less<>>;

McpToolTable mcp_tool_list(std::shared_ptr<RpcState> state);

// {"type":"object","properties":{}}: the schema of the tools without input.
json::Value empty_input_schema();

}  // namespace velumi::rpc::mcp
