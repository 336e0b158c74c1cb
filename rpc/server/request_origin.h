#pragma once
// The local server has no login, so it guards itself as local development
// servers do. A page on another site can make the browser send requests to
// 127.0.0.1 (directly, or through a DNS name rebound to it); these checks
// refuse both:
//  - the Host header must name the loopback address the server is bound to
//    (or "localhost"), so a rebound foreign name is refused;
//  - a state-changing request (POST, PUT, PATCH, DELETE) from a browser page
//    must come from the server's own origin (Origin and Sec-Fetch-Site).
// Requests without those headers (curl, scripts, agents) pass.

#include <optional>
#include <string_view>

namespace velumi::rpc {

// True when the server is bound to a loopback address and so must check Host.
bool is_loopback_host(std::string_view bound_host);

// `host_header` without it (HTTP/1.0) passes.
bool host_allowed(std::optional<std::string_view> host_header, std::string_view bound_host);

bool is_state_changing(std::string_view method);

// True when a browser says the request comes from a page of another origin.
bool cross_origin_request(std::optional<std::string_view> origin, std::optional<std::string_view> sec_fetch_site,
                          std::optional<std::string_view> host_header);

}  // namespace velumi::rpc
