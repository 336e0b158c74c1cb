/*
 * Vets the Host and Accept headers and parses a request body into a Message, reporting refusals as
 * return values. The functions share no state and can be called in any order. host_refusal rejects
 * malformed text with 400 before it compares the name, so 403 means a well-formed name that is not
 * served. read_message checks the envelope first, then lets the presence of method and id choose
 * the message kind.
 */
#include "rpc/mcp/mcp_message.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace velumi::rpc::mcp {

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, and char may be signed, hence the
  // cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool visible_ascii(std::string_view text) {
  // Bytes from 0x80 up fail whichever sign char has: as negative values they miss the lower bound,
  // as positive ones the upper. Space passes, tab does not, and empty text passes.
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::optional<std::pair<int, std::string>> host_refusal(const std::optional<std::string>& host) {
  if (!host) return std::pair{400, std::string("Bad Request: missing Host header")};
  if (!visible_ascii(*host)) return std::pair{400, std::string("Bad Request: Invalid Host header encoding")};
  std::string_view text = *host;
  std::string_view name;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::pair{400, std::string("Bad Request: Invalid Host header")};
    // For "[::1]:8080" close is 4, so name is "::1", rest is ":8080" and port becomes "8080".
    name = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::pair{400, std::string("Bad Request: Invalid Host header")};
      port = rest.substr(1);
    }
  } else {
    auto colon = text.find(':');
    name = text.substr(0, colon);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
    // A second colon is refused, so an IPv6 address needs its brackets: a bare "::1" splits into
    // an empty name and the port ":1".
    if (port.find(':') != std::string_view::npos) return std::pair{400, std::string("Bad Request: Invalid Host header")};
  }
  // The 16-bit type sets the range: 65535 parses, 65536 is out of range, and "80a" stops short of
  // the end. An empty port, as in "localhost:", skips the check.
  std::uint16_t number = 0;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size()) {
      return std::pair{400, std::string("Bad Request: Invalid Host header")};
    }
  }
  if (name.empty() || name.find_first_of(" \t/?#@") != std::string_view::npos) {
    return std::pair{400, std::string("Bad Request: Invalid Host header")};
  }
  std::string lowered = lower(name);
  if (lowered == "localhost" || lowered == "127.0.0.1" || lowered == "::1") return std::nullopt;
  return std::pair{403, std::string("Forbidden: Host header is not allowed")};
}

bool accepts(const std::optional<std::string>& accept, std::string_view type) {
  if (!accept) return false;
  std::string_view rest = *accept;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    item = item.substr(0, item.find(';'));
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (lower(item) == type) return true;
  }
  return false;
}

std::expected<Message, std::string> read_message(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  json::Value& value = *parsed;
  if (!value.is_object()) return std::unexpected("expected a JSON-RPC message object");
  const json::Value* version = value.find("jsonrpc");
  if (!version || !version->is_string() || version->as_string() != "2.0") {
    return std::unexpected("expected \"jsonrpc\": \"2.0\"");
  }
  const json::Value* id = value.find("id");
  // An explicit null id is refused here, so below a null pointer means the member is absent, which
  // makes a message with a method a notification.
  if (id && !id->is_string() && !id->is_number()) return std::unexpected("a message id must be a string or a number");
  const json::Value* method = value.find("method");
  if (method) {
    if (!method->is_string()) return std::unexpected("a method must be a string");
    const json::Value* params = value.find("params");
    if (params && !params->is_object() && !params->is_null()) return std::unexpected("params must be an object");
    // Params start as an empty object and stay so when absent or null, so a handler can look
    // members up without checking the kind first.
    Message out{id ? Message::Kind::request : Message::Kind::notification, method->as_string(),
                id ? *id : json::Value(), json::Value(json::Object{})};
    // Moved, not copied: the parameters are most of a large body.
    if (params && params->is_object()) {
      // find gave a const pointer, which cannot be moved from, so the member is reached again
      // through the mutable object.
      for (auto& member : value.as_object()) {
        if (member.name == "params") out.params = std::move(member.value);
      }
    }
    return out;
  }
  // Only the id of a response is kept; its result or error is dropped.
  if (id && (value.find("result") || value.find("error"))) return Message{Message::Kind::response, {}, *id, {}};
  return std::unexpected("not a JSON-RPC request, notification or response");
}

}  // namespace velumi::rpc::mcp
