// Fuzz target: what a client sends the agent endpoint. The input's first
// line is a header value (read as Host and as Accept), the rest a request
// body, read as a JSON-RPC message and, when it is a request, dispatched
// to a server whose tools are stand-ins (the real ones drive the whole
// program):
//  - a message's kind fits its members: a request has a string or number
//    id, a notification none, and its parameters are an object;
//  - a dispatched request is answered with an object or an error whose
//    message stays short, whatever the method name's length;
//  - a Host header is served only when it names this machine;
//  - an Accept header that lists a type holds its name.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/fuzz/require.h"
#include "base/text/excerpt.h"
#include "rpc/mcp/mcp_message.h"
#include "rpc/mcp/mcp_server.h"
#include "rpc/mcp/mcp_tools.h"

namespace velumi::rpc::mcp {

// The stand-in tools: one that answers its arguments, one with no record,
// one that fails.
McpToolTable mcp_tool_list(std::shared_ptr<RpcState>) {
  auto schema = std::make_shared<const json::Value>(json::Value::from_members({{"type", "object"}}));
  McpToolTable tools;
  tools["echo"] = {"echo", "answers its arguments", schema, [](const json::Value& arguments) -> ToolOutcome {
                     return arguments;
                   }};
  tools["close"] = {"close", "answers nothing", schema, [](const json::Value&) -> ToolOutcome { return json::Value(); }};
  tools["fail"] = {"fail", "fails", schema, [](const json::Value&) -> ToolOutcome {
                     return std::unexpected(ToolError{kInternalError, "failed"});
                   }};
  return tools;
}

}  // namespace velumi::rpc::mcp

namespace {

using namespace velumi::rpc::mcp;
namespace json = velumi::json;
using velumi::fuzz::require;

void check_message(std::string_view body, bool first_exchange) {
  auto message = read_message(body);
  if (!message) return;
  require(message->params.is_object() || message->kind == Message::Kind::response);
  if (message->kind == Message::Kind::notification) require(message->id.is_null());
  if (message->kind != Message::Kind::request) return;
  require(message->id.is_string() || message->id.is_number());

  const McpServer server(nullptr, "0.0.0");
  RequestOutcome outcome = server.handle_request(message->method, message->params, first_exchange);
  if (outcome) {
    require(outcome->is_object());
  } else {
    require(outcome.error().message.size() <= velumi::kMaxQuotedBytes + 64);
  }
}

void check_headers(std::string_view line) {
  const std::string value(line);
  if (!host_refusal(value)) {
    // The name, in brackets or not, then an optional port.
    std::string_view host = value;
    const bool bracketed = host.starts_with('[');
    const std::size_t end = bracketed ? host.find(']') : host.find(':');
    const std::string name = lower(host.substr(bracketed ? 1 : 0, bracketed ? end - 1 : end));
    require(name == "localhost" || name == "127.0.0.1" || name == "::1");
  }
  for (std::string_view type : {"application/json", "text/event-stream"})
    if (accepts(value, type)) require(lower(value).find(type) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t feed = text.find('\n');
  check_headers(text.substr(0, feed));
  const std::string_view body = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
  check_message(body, size % 2 == 0);
  return 0;
}
