#pragma once
// Small address helpers of the HTTP client: the form of an address that may
// be shown (errors, logs), redirect targets, and whether two addresses share
// an origin.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi::runtime {

// The address without its query, fragment and user information, so that a
// token or signature carried in it never reaches an error or a log line.
// A text that is not an address is cut at its first "?" or "#".
std::string display_url(std::string_view url);

// `location` (absolute, or relative to `base`) as an absolute address.
Result<std::string> resolve_url(std::string_view base, std::string_view location);

// The scheme and host of an absolute address, both lower-cased (an IPv6
// host in brackets); none when it does not parse.
struct SchemeAndHost {
  std::string scheme;
  std::string host;
};
std::optional<SchemeAndHost> url_scheme_and_host(std::string_view url);

// Whether both addresses have the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace velumi::runtime
