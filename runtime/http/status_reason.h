#pragma once
// The standard reason phrase of an HTTP status code ("Service Unavailable"
// for 503), for messages that quote a reply's status.

#include <optional>
#include <string>
#include <string_view>

namespace velumi::runtime {

// None for a code without a registered phrase.
std::optional<std::string_view> http_reason_phrase(int status);

// "503 Service Unavailable"; "599 <unknown status code>" for a code without one.
std::string status_with_reason(int status);

}  // namespace velumi::runtime
