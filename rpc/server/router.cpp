/*
 * Matches a request's method and path against registered route patterns. Paths are split on the
 * slashes as sent, and only then are the parameter segments decoded and checked, so an encoded
 * slash cannot change which route fits. Routes are tried in registration order and the first fit
 * wins, so a literal path must be registered before a parameter pattern that would also take it.
 * Matching and the listing of methods share the same splitting and fitting.
 */
#include "rpc/server/router.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "rpc/wire/identifier_text.h"

namespace velumi::rpc {
namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    // This can fail only on the first pass, since every later rest begins at the slash just found.
    // The empty result fits no request, because a path accepted by `api_segments` has at least one
    // segment.
    if (path.front() != '/') return {};  // not a rooted path
    path.remove_prefix(1);
    auto end = path.find('/');
    // An `end` of npos takes the whole rest. "/a/" gives "a" and "", so a trailing slash adds a
    // segment and "/a/" does not fit "/a".
    segments.push_back(path.substr(0, end));
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
  }
  return segments;
}

bool is_parameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// The segments of a request path under the API's prefix; none outside it.
std::optional<std::vector<std::string_view>> api_segments(std::string_view raw_path) {
  if (!raw_path.starts_with(api_prefix)) return std::nullopt;
  raw_path.remove_prefix(api_prefix.size());
  // Keeps "/api/v10/x" out: after the prefix its rest is "0/x", which does not begin with a slash.
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  return split_segments(raw_path);
}

// Whether the path's segments fit the route's pattern; an empty segment
// names nothing and fits no parameter.
bool fits(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& wanted) {
  if (pattern.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_parameter(pattern[i]) ? wanted[i].empty() : pattern[i] != wanted[i]) return false;
  }
  return true;
}

}  // namespace

Router& Router::add(Route route) {
  routes_.push_back(std::move(route));
  return *this;
}

Router& Router::merge(std::vector<Route> routes, RouteGroup group) {
  for (auto& route : routes) {
    route.group = group;
    routes_.push_back(std::move(route));
  }
  return *this;
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view raw_path) const {
  const auto wanted = api_segments(raw_path);
  if (!wanted) return std::nullopt;
  for (const auto& route : routes_) {
    if (route.method != method) continue;
    const auto pattern = split_segments(route.path);
    if (!fits(pattern, *wanted)) continue;
    // The pointer refers into `routes_`, so no route may be added while a match is still in use.
    Match match{&route, {}};
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (!is_parameter(pattern[i])) continue;
      std::string name(pattern[i].substr(1, pattern[i].size() - 2));
      std::string value = percent_decode((*wanted)[i]);
      // The first refusal is kept, and UTF-8 is tested before plainness. The match is returned
      // even then, so a caller has to look at `invalid_param` before it uses the parameters.
      if (!match.invalid_param && !is_valid_utf8(value)) match.invalid_param = InvalidParam{name, InvalidParam::not_utf8};
      if (!match.invalid_param && !wire::is_plain_identifier(value, route.separators_in_params))
        match.invalid_param = InvalidParam{name, InvalidParam::not_plain};
      match.params.emplace(std::move(name), std::move(value));
    }
    return match;
  }
  return std::nullopt;
}

std::vector<std::string> Router::methods_at(std::string_view raw_path) const {
  std::vector<std::string> methods;
  const auto wanted = api_segments(raw_path);
  if (!wanted) return methods;
  for (const auto& route : routes_) {
    if (!fits(split_segments(route.path), *wanted)) continue;
    if (std::ranges::find(methods, route.method) != methods.end()) continue;
    methods.push_back(route.method);
    // HEAD is answered by the GET route.
    if (route.method == "GET") methods.push_back("HEAD");
  }
  return methods;
}

std::optional<std::string> RouteRequest::content_type() const {
  if (!http.has_header("Content-Type")) return std::nullopt;
  return http.get_header_value("Content-Type");
}

std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it is. Decoded output
    // is not read again: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && text::hex_digit_value(text[i + 1]) >= 0 &&
        text::hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 + text::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string invalid_param_text(const InvalidParam& param) {
  if (param.reason == InvalidParam::not_utf8) return fmt::format("Invalid URL: Invalid UTF-8 in `{}`", param.name);
  return fmt::format("Invalid URL: `{}` holds a control character or a path separator", param.name);
}

}  // namespace velumi::rpc
