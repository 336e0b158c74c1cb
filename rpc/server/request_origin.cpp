/*
 * Decides from a request's headers whether a browser page of another site may be behind it. One
 * check compares the Host name with the address the server is bound to. The other sets what the
 * path lets foreign pages reach, then weighs the browser's origin fields against Host. Comparisons
 * of header values ignore ASCII case by lowering both sides.
 */
#include "rpc/server/request_origin.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "rpc/server/router.h"

namespace velumi::rpc {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "name:port" or "[v6]:port" → the name (brackets kept for v6).
std::string_view host_name(std::string_view authority) {
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

bool is_loopback_host(std::string_view bound_host) {
  return bound_host == "localhost" || bound_host == "::1" || bound_host == "[::1]" || bound_host.starts_with("127.");
}

bool host_allowed(std::optional<std::string_view> host_header, std::string_view bound_host) {
  // A server bound elsewhere may be reached under names it cannot know, so there any Host passes.
  if (!is_loopback_host(bound_host) || !host_header) return true;
  std::string name = lower(host_name(*host_header));
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]" || name == lower(bound_host) ||
         ("[" + lower(bound_host) + "]") == name;
}

bool is_state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool cross_origin_request(std::optional<std::string_view> origin, std::optional<std::string_view> sec_fetch_site,
                          std::optional<std::string_view> host_header) {
  if (sec_fetch_site) {
    std::string site = lower(*sec_fetch_site);
    // "same-site" is refused as well, since another port or subdomain is another origin. A passing
    // value still leaves Origin to be checked.
    if (site != "same-origin" && site != "none") return true;
  }
  if (!origin) return false;
  std::string text = lower(*origin);
  auto scheme_end = text.find("://");
  if (text == "null" || scheme_end == std::string::npos || !host_header) return true;
  return std::string_view(text).substr(scheme_end + 3) != lower(*host_header);
}

CrossOriginReach cross_origin_reach(std::string_view raw_path) {
  // A bare prefix test, so a longer name that merely begins with the prefix gets the stricter
  // reach too.
  return raw_path.starts_with(api_prefix) ? CrossOriginReach::none : CrossOriginReach::read_only;
}

bool refused_cross_origin(CrossOriginReach reach, const HttpRequest& req) {
  if (reach == CrossOriginReach::read_only && !is_state_changing(req.method)) return false;
  // This must precede the lookups below, which see one field of each name.
  if (req.headers.count("Origin") > 1 || req.headers.count("Sec-Fetch-Site") > 1) return true;
  const auto field = [&](const char* name) -> std::optional<std::string_view> {
    const auto it = req.headers.find(name);
    return it == req.headers.end() ? std::nullopt : std::optional<std::string_view>(it->second);
  };
  return cross_origin_request(field("Origin"), field("Sec-Fetch-Site"), field("Host"));
}

}  // namespace velumi::rpc
