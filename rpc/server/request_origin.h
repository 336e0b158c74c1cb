#pragma once
// The local server has no login, so it guards itself as local development
// servers do. A page on another site can make the browser send requests to
// 127.0.0.1 (directly, or through a DNS name rebound to it); these checks
// refuse both:
//  - the Host header must name the loopback address the server is bound to
//    (or "localhost"), so a rebound foreign name is refused;
//  - a request to the API, the event stream or the agent endpoint, whatever
//    its method, must come from the server's own origin when a browser marks
//    where it comes from (Origin and Sec-Fetch-Site): a plain GET of another
//    site's page can make the server hold its places or call out with the
//    user's keys. The interface's own files stay readable from anywhere;
//    only a state-changing request (POST, PUT, PATCH, DELETE) to them is
//    refused.
// Requests without those headers (curl, scripts, agents) pass.

#include <optional>
#include <string_view>

#include "rpc/server/http_message.h"

namespace velumi::rpc {

// True when the server is bound to a loopback address and so must check Host.
bool is_loopback_host(std::string_view bound_host);

// `host_header` without it (HTTP/1.0) passes.
bool host_allowed(std::optional<std::string_view> host_header, std::string_view bound_host);

bool is_state_changing(std::string_view method);

// True when a browser says the request comes from a page of another origin.
bool cross_origin_request(std::optional<std::string_view> origin, std::optional<std::string_view> sec_fetch_site,
                          std::optional<std::string_view> host_header);

// What a request may reach from a page of another origin: the interface's
// files may be read (GET, HEAD, OPTIONS), the API, the event stream and the
// agent endpoint nothing at all.
enum class CrossOriginReach { read_only, none };

// The reach of a request path as sent: nothing under "/api/v1", the
// interface's files elsewhere. (The agent endpoint asks for `none` itself.)
CrossOriginReach cross_origin_reach(std::string_view raw_path);

// True when the request is refused as coming from another origin: always
// for `CrossOriginReach::none`, for a state-changing method otherwise. An
// Origin or Sec-Fetch-Site field sent twice reads as another origin's: a
// browser sends one, and a check of the first alone would pass
// "Origin: <this server>" followed by a foreign one.
bool refused_cross_origin(CrossOriginReach reach, const HttpRequest& req);

}  // namespace velumi::rpc
