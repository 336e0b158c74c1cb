#pragma once
// Acceptance of a JSON request body, the same for every route that takes
// one: the request must declare a JSON media type (else 415), the body is
// buffered under the API's limit (else 413), and the bytes are read in one
// pass straight into the route's record (400 for a syntax failure, 422 for
// JSON of the wrong shape). A refusal is a plain-text reply, not the API's
// JSON error record:
//
//   auto request = wire::read_json_body<ConfigPatch>(req.get_header_value("Content-Type"), req.body);
//   if (!request) return reply_text(request.error().status, request.error().text);
//
// The server feeds a BodyBuffer chunk by chunk, so the limit (and the
// budget shared by all buffered bodies) holds while reading, and then calls
// read_json_body on its bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/error.h"
#include "base/json/read.h"
#include "rpc/server/body_budget.h"

namespace velumi::rpc::wire {

// The API's request-body limit: 1 GiB.
inline constexpr std::size_t request_body_limit = std::size_t{1} << 30;

enum class BodyRejectionKind : std::uint8_t {
  wrong_content_type,  // 415
  body_too_large,      // 413
  body_unreadable,     // 400
  server_busy,         // 503: the bodies in progress hold the memory budget
  json_syntax,         // 400
  json_data,           // 422
};

struct BodyRejection {
  static constexpr std::string_view content_type = "text/plain; charset=utf-8";

  BodyRejectionKind kind;
  int status;
  std::string text;

  bool operator==(const BodyRejection&) const = default;
};

// True when the Content-Type header value (none when the header is missing)
// is a valid media type "application/json" or "application/<x>+json", in any
// letter case, parameters allowed.
bool is_json_content_type(std::optional<std::string_view> header);

BodyRejection wrong_content_type();
BodyRejection body_too_large();
// `reason` is the transport's error text.
BodyRejection body_unreadable(std::string_view reason);
BodyRejection body_over_budget();
// 400 or 422 with "path: message at line L column C".
BodyRejection json_rejection(const json::Error& error);

// Frees a body's bytes now. Those of a large body go back to the system at
// once (`give_back_pages`): freed by the thread of the connection that
// read them, they would stay resident in its heap after the body ended.
void free_body(std::string& bytes);

// Collects a body chunk by chunk under a limit. With a budget, the buffer
// claims its memory from it before growing; the claim is handed on with
// the bytes and goes back when it is dropped.
class BodyBuffer {
 public:
  // `window`: how far the claim may run ahead of what has arrived (see
  // BodyBudget::Pace).
  explicit BodyBuffer(std::size_t limit = request_body_limit, std::shared_ptr<BodyBudget> budget = nullptr,
                      std::optional<std::uint64_t> declared_length = std::nullopt,
                      std::size_t window = BodyBudget::window)
      : limit_(limit), declared_(declared_length), pace_(window), claim_(std::move(budget)) {}

  // The 413 rejection once the body would grow beyond the limit, the 503
  // one when the budget has no room for it to grow (the chunk is then
  // dropped and the buffer should be abandoned).
  // `now`: when the chunk arrived (tests give their own times).
  std::optional<BodyRejection> append(std::string_view chunk,
                                      BodyBudget::Pace::Clock::time_point now = BodyBudget::Pace::Clock::now());
  const std::string& bytes() const { return bytes_; }

  struct Taken {
    std::string bytes;
    BodyBudget::Claim claim;  // keep it while `bytes` is held
  };
  Taken take() && { return Taken{std::move(bytes_), std::move(claim_)}; }
  ~BodyBuffer() { free_body(bytes_); }

 private:
  std::size_t limit_;
  // The buffer reserves the declared length at once, so a body that comes
  // whole never moves, and never holds (or claims) twice its size, nor
  // claims more than its length.
  std::optional<std::uint64_t> declared_;
  BodyBudget::Pace pace_;
  BodyBudget::Claim claim_;
  std::string bytes_;
};

// Logs the refusal at trace level ("rejecting request") and passes it on.
BodyRejection logged(BodyRejection rejection);

// The whole acceptance for a body that is already buffered.
template <class T>
std::expected<T, BodyRejection> read_json_body(std::optional<std::string_view> content_type, std::string_view body,
                                               std::size_t limit = request_body_limit) {
  if (!is_json_content_type(content_type)) return std::unexpected(logged(wrong_content_type()));
  if (body.size() > limit) return std::unexpected(logged(body_too_large()));
  auto record = json::read_body<T>(body);
  if (!record) return std::unexpected(logged(json_rejection(record.error())));
  return std::move(*record);
}

}  // namespace velumi::rpc::wire
