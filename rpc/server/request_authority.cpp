/*
 * Decides whether text naming a server is well formed, and splits a URL target into its server and
 * its path. A host and port is cut at the closing bracket or the first colon, and each piece then
 * goes to its own check. The screening of targets accepts a URL through the same split that later
 * yields its parts. That split does not check the authority, which is left to the host and port
 * check.
 */
#include "rpc/server/request_authority.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "base/text/ascii.h"

namespace velumi::rpc {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A registered name or an IPv4 address: unreserved characters, sub-delims
// and percent-encoded bytes, at least one.
bool is_reg_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view allowed = "-._~!$&'()*+,;=";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // Both digits must lie inside the name: for a trailing "%4", i + 2 equals the size and the
      // name is refused before either read.
      if (i + 2 >= name.size() || !is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
      i += 2;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_ipv6_literal(std::string_view literal) {
  if (literal.size() < 2 || literal.size() > 2 + INET6_ADDRSTRLEN) return false;
  // inet_pton needs a terminated string and takes no brackets, hence the copy.
  std::string address(literal.substr(1, literal.size() - 2));
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool is_port(std::string_view port) {
  // An empty port is allowed and means the scheme's own.
  if (port.empty()) return true;
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
  unsigned value = 0;
  // Digits too many for an unsigned set ec instead of wrapping to a small port; 65536 parses and
  // fails the range test.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

}  // namespace

bool is_host_and_port(std::string_view authority) {
  std::string_view host = authority;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
    if (!is_ipv6_literal(host)) return false;
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    // The colon stays in `rest`: "localhost:8080" gives "localhost" and ":8080". An unbracketed
    // "::1" gives an empty host, which is refused.
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (!is_reg_name(host)) return false;
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && is_port(rest.substr(1));
}

std::optional<std::string_view> target_refusal(std::string_view target) {
  if (target.find('#') != std::string_view::npos) return "request target has a fragment";
  if (target.starts_with('/') || target == "*" || absolute_form(target)) return std::nullopt;
  return "request target is neither a path nor an http URL";
}

std::optional<AbsoluteForm> absolute_form(std::string_view target) {
  constexpr std::string_view scheme = "http://";
  if (target.size() < scheme.size() || !text::ascii_iequals(target.substr(0, scheme.size()), scheme))
    return std::nullopt;
  const std::string_view rest = target.substr(scheme.size());
  const auto end = rest.find_first_of("/?#");
  AbsoluteForm form{rest.substr(0, end), {}};
  const std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  form.origin_form = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  return form;
}

}  // namespace velumi::rpc
