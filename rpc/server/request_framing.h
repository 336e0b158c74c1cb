#pragma once
// Where a request's body ends, checked before anything reads it. A request
// that two HTTP readers could delimit differently is refused (RFC 9112
// §6.3), so that no bytes of its body can be taken for another request:
// a field name that is not a token (a blank before the colon hides a
// "Content-Length" from one reader and not from another), both
// Content-Length and Transfer-Encoding, a Transfer-Encoding other than a
// single "chunked", and Content-Length values that are not digits or that
// disagree.
//
//   if (auto refusal = framing_refusal(fields)) return refuse(400, *refusal);

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velumi::rpc {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Why the request's framing is refused, or none when it is unambiguous.
std::optional<std::string> framing_refusal(std::span<const HeaderField> fields);

}  // namespace velumi::rpc
