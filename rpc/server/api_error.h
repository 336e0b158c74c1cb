#pragma once
// The error of every API route handler: a status code and one line of text,
// sent as {"status":<code>,"message":<text>} with content type
// "application/json". Body rejections and the fallback's replies are plain
// text and do not use it.
//
//   if (!project) return ApiError{400, "no project open"}.reply(res);

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "rpc/server/http_message.h"

namespace velumi::rpc {

struct ApiError {
  std::uint16_t status = 500;
  std::string message;

  static ApiError bad_request(std::string text) { return ApiError{400, std::move(text)}; }
  // The error's whole context chain, outermost first, joined by ": ".
  static ApiError internal(const Error& error) { return ApiError{500, error.to_string()}; }

  std::string to_json() const;
  // Sets status, content type and body of `res`.
  void reply(HttpResponse& res) const;

  bool operator==(const ApiError&) const = default;
};

// The readiness guard's refusal.
inline ApiError app_bootstrapping() { return ApiError{503, "app is still bootstrapping"}; }

// A plain-text reply ("text/plain; charset=utf-8"): body rejections and the
// user-interface fallback.
void reply_text(HttpResponse& res, int status, std::string_view text);

// 405 "method not allowed" to a method the path does not serve, with the
// methods it does in Allow, as RFC 9110 asks of a 405.
void reply_method_not_allowed(HttpResponse& res, const std::vector<std::string>& allowed);

}  // namespace velumi::rpc
