#pragma once
// What the agent endpoint reads from a client before any session sees it:
// the Host header (only this machine's names are served), the media types
// of an Accept header, and one JSON-RPC message of a request body.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.h"

namespace velumi::rpc::mcp {

// One JSON-RPC message from a client.
struct Message {
  enum class Kind { request, notification, response } kind;
  std::string method;
  json::Value id;
  json::Value params;
};

// The message of a request body, or why it is none.
std::expected<Message, std::string> read_message(std::string_view body);

// The refusal (status, text) of a Host header, or none when it names this
// machine ("localhost", "127.0.0.1" or "::1", any port).
std::optional<std::pair<int, std::string>> host_refusal(const std::optional<std::string>& host);

// Whether the Accept header lists the media type `type` (lower case;
// parameters ignored).
bool accepts(const std::optional<std::string>& accept, std::string_view type);

// `text` with A-Z lower-cased.
std::string lower(std::string_view text);
// Whether every byte of `text` is printable ASCII.
bool visible_ascii(std::string_view text);

}  // namespace velumi::rpc::mcp
