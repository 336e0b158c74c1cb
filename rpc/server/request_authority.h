#pragma once
// The server a request names: its Host field, or the authority of a target
// in absolute form ("http://127.0.0.1:8080/api/v1/meta", which a server
// must accept and which then stands in for the Host field, RFC 9112
// §3.2.2). Either must be a host and an optional port as RFC 3986 writes
// them (a name, an IPv4 address or a bracketed IPv6 one; a port of digits
// up to 65535): anything else ("127.0.0.1@evil.example", "[::1]evil",
// "localhost:evil") could be read as one server by one check and another
// by the next, and is refused.
//
//   if (!is_host_and_port(host)) return ApiError{400, "invalid Host header"}.reply(res);
//   if (auto absolute = absolute_form(target)) { host = absolute->authority; target = absolute->origin_form; }
//   if (auto refusal = target_refusal(target)) return RequestRefusal{400, std::string(*refusal)};

#include <optional>
#include <string>
#include <string_view>

namespace velumi::rpc {

bool is_host_and_port(std::string_view authority);

struct AbsoluteForm {
  std::string_view authority;
  // The path and query, "/" when the target names no path.
  std::string origin_form;
};

// Why `target` is no request-target this server takes, or none when it is
// one (RFC 9112 §3.2): a path ("/api/v1/meta?x=1"), an "http://" URL, or
// "*" alone. A fragment is never part of one ("/api/v1/meta#x" would be
// read as one path here and as another by a proxy in front), and a URL of
// another scheme ("https://", "ftp://") or a target of no form at all
// ("api/v1/meta", "localhost:8080") names nothing this server serves.
std::optional<std::string_view> target_refusal(std::string_view target);

// The parts of an "http://" target (the scheme in any case); none for any
// other target.
std::optional<AbsoluteForm> absolute_form(std::string_view target);

}  // namespace velumi::rpc
