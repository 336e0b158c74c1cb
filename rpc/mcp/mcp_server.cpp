/*
 * Maps one JSON-RPC method name and its parameters to a result object or a ToolError.
 * handle_request answers the fixed methods itself and passes tools/call to call_tool, which checks
 * the parameters, runs the tool and wraps its record with tool_result. The methods are const and
 * remember nothing between requests, so the caller has to say through first_exchange whether an
 * initialize opened the session.
 */
#include "rpc/mcp/mcp_server.h"

#include <algorithm>

#include "base/json/writer.h"
#include "base/log/log.h"
#include "base/text/excerpt.h"
#include "rpc/mcp/json_object.h"

namespace velumi::rpc::mcp {
namespace {

constexpr std::string_view kMcpServerLog = "velumi_rpc::mcp";

std::string compact(const json::Value& value) {
  std::string out;
  json::Writer(out).value(value);
  return out;
}

}  // namespace

std::string negotiated_protocol_version(std::string_view requested) {
  // A revision the transport would refuse later in the session is never
  // agreed to: the client gets ours and decides whether it can go on.
  const bool known = std::ranges::find(kKnownProtocolVersions, requested) != std::end(kKnownProtocolVersions);
  // "2025-06-18" is known and comes back unchanged; an unlisted "2026-01-01" is answered with
  // "2025-11-25".
  return std::string(known ? requested : kLatestProtocolVersion);
}

json::Value tool_result(const json::Value& record) {
  // The text item carries the full record even when structuredContent repeats it, so a client that
  // reads only text loses nothing.
  json::Array content{object({{"type", "text"}, {"text", compact(record)}})};
  json::Object members{{"content", json::Value(std::move(content))}};
  // The protocol's structured content must be an object: clients refuse the
  // whole result otherwise (the close tool's null is sent as text only).
  if (record.is_object()) members.push_back({"structuredContent", record});
  // Constant, because a failed tool leaves call_tool as a ToolError and does not get this far.
  members.push_back({"isError", false});
  return object(std::move(members));
}

json::Value McpServer::get_info() const {
  // The latest revision is only the starting value; handle_request overwrites it when a first
  // exchange names one.
  return object({{"protocolVersion", kLatestProtocolVersion},
                 {"capabilities", object({{"tools", object({})}})},
                 {"serverInfo", object({{"name", "velumi"}, {"version", version_}})}});
}

RequestOutcome McpServer::handle_request(std::string_view method, const json::Value& params,
                                         bool first_exchange) const {
  if (method == "initialize") {
    auto info = get_info();
    const json::Value* requested = params.find("protocolVersion");
    // A repeated initialize, or one whose protocolVersion is missing or no string, keeps the
    // latest revision from get_info.
    if (first_exchange && requested && requested->is_string()) {
      info.set("protocolVersion", negotiated_protocol_version(requested->as_string()));
    }
    return info;
  }
  if (method == "ping") return object({});
  if (method == "tools/list") {
    json::Array tools;
    // The table is built anew for each request and lives until the loop ends. Each entry needs a
    // non-null input_schema, since it is dereferenced here.
    for (const auto& [name, tool] : mcp_tool_list(state_)) {
      tools.push_back(
          object({{"name", name}, {"description", tool.description}, {"inputSchema", *tool.input_schema}}));
    }
    return object({{"tools", json::Value(std::move(tools))}});
  }
  if (method == "tools/call") return call_tool(params);
  // These empty answers let a client probe for completions, prompts and resources without getting
  // a method-not-found error.
  if (method == "completion/complete") return object({{"completion", object({{"values", json::Value(json::Array{})}})}});
  if (method == "prompts/list") return object({{"prompts", json::Value(json::Array{})}});
  if (method == "resources/list") return object({{"resources", json::Value(json::Array{})}});
  if (method == "resources/templates/list") return object({{"resourceTemplates", json::Value(json::Array{})}});
  // Everything else, the methods of what is not offered included.
  return std::unexpected(ToolError{kMethodNotFound, quoted_excerpt(method)});
}

// Checks run from the shape of the parameters to the lookup, so a malformed call is refused before
// the tool table is built.
RequestOutcome McpServer::call_tool(const json::Value& params) const {
  const json::Value* name = params.find("name");
  if (!name || !name->is_string()) {
    return std::unexpected(ToolError{kInvalidParams, "tools/call needs a tool name"});
  }
  const json::Value* arguments = params.find("arguments");
  if (arguments && !arguments->is_null() && !arguments->is_object()) {
    return std::unexpected(ToolError{kInvalidParams, "tool arguments must be an object"});
  }
  const json::Value* task = params.find("task");
  bool task_requested = task && !task->is_null();
  // Kept in a local because the iterator below points into it and the tool is called through that
  // iterator.
  auto tools = mcp_tool_list(state_);
  auto tool = tools.find(name->as_string());
  // None of the tools runs as a task.
  if (tool != tools.end() && task_requested) {
    return std::unexpected(ToolError{kInvalidParams, "Tool does not support task-based invocation"});
  }
  // Reached only for an unknown tool, so a task request gets kInvalidParams for a known name and
  // kInternalError for an unknown one. Testing for "tool not found" first would change the second
  // answer.
  if (task_requested) {
    log::info(kMcpServerLog, "Enqueueing task for tool call: " + quoted_excerpt(name->as_string()));
    return std::unexpected(ToolError{kInternalError, "Task processing not implemented"});
  }
  if (tool == tools.end()) return std::unexpected(ToolError{kInvalidParams, "tool not found"});
  // Absent and null arguments both become this empty object, so a tool is always handed an object.
  // It is built once and shared by all calls, hence const.
  static const json::Value no_arguments = object({});
  auto outcome = tool->second.call(arguments && arguments->is_object() ? *arguments : no_arguments);
  // A tool's failure becomes the error of the request itself, with its code and message unchanged.
  if (!outcome) return std::unexpected(outcome.error());
  return tool_result(*outcome);
}

}  // namespace velumi::rpc::mcp
