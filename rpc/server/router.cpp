#include "rpc/server/router.h"

namespace velumi::rpc {
namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    if (path.front() != '/') return {};  // not a rooted path
    path.remove_prefix(1);
    auto end = path.find('/');
    segments.push_back(path.substr(0, end));
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
  }
  return segments;
}

bool is_parameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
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

std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
  if (!path.starts_with(api_prefix)) return std::nullopt;
  path.remove_prefix(api_prefix.size());
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto wanted = split_segments(path);
  for (const auto& route : routes_) {
    if (route.method != method) continue;
    auto pattern = split_segments(route.path);
    if (pattern.size() != wanted.size()) continue;
    Match match{&route, {}};
    bool same = true;
    for (std::size_t i = 0; i < pattern.size() && same; ++i) {
      if (is_parameter(pattern[i])) {
        // An empty segment names nothing; it matches no parameter.
        if (wanted[i].empty()) same = false;
        else match.params.emplace(std::string(pattern[i].substr(1, pattern[i].size() - 2)), std::string(wanted[i]));
      } else {
        same = pattern[i] == wanted[i];
      }
    }
    if (same) return match;
  }
  return std::nullopt;
}

std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

}  // namespace velumi::rpc
