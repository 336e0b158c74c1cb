#include "rpc/wire/body_reading.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/log/log.h"
#include "base/memory/freed_memory.h"
#include "base/text/ascii.h"

namespace velumi::rpc::wire {
namespace {

std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && text::is_http_token_char(s[n])) ++n;
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void skip_space(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// `; name=value` parameters, value a token or a quoted string.
bool valid_parameters(std::string_view s) {
  while (true) {
    skip_space(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skip_space(s);
    if (s.empty()) return true;  // a trailing ';' is tolerated
    if (take_token(s).empty() || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      while (!s.empty() && s.front() != '"') {
        if (s.front() == '\\' && s.size() > 1) s.remove_prefix(1);
        s.remove_prefix(1);
      }
      if (s.empty()) return false;
      s.remove_prefix(1);
    } else if (take_token(s).empty()) {
      return false;
    }
  }
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> header) {
  if (!header) return false;
  std::string_view s = *header;
  for (char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  skip_space(s);
  const auto type = take_token(s);
  if (type.empty() || s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  const auto subtype = take_token(s);
  if (subtype.empty() || !valid_parameters(s)) return false;
  if (!text::ascii_iequals(type, "application")) return false;
  if (text::ascii_iequals(subtype, "json")) return true;
  return subtype.size() > 5 && text::ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

BodyRejection wrong_content_type() {
  return {BodyRejectionKind::wrong_content_type, 415, "Expected request with `Content-Type: application/json`"};
}

BodyRejection body_too_large() {
  return {BodyRejectionKind::body_too_large, 413, "Failed to buffer the request body: length limit exceeded"};
}

BodyRejection body_unreadable(std::string_view reason) {
  return {BodyRejectionKind::body_unreadable, 400, "Failed to buffer the request body: " + std::string(reason)};
}

BodyRejection json_rejection(const json::Error& error) {
  if (error.is_syntax())
    return {BodyRejectionKind::json_syntax, 400, "Failed to parse the request body as JSON: " + error.to_string()};
  return {BodyRejectionKind::json_data, 422,
          "Failed to deserialize the JSON body into the target type: " + error.to_string()};
}

BodyRejection body_over_budget() {
  return {BodyRejectionKind::server_busy, 503,
          "Failed to buffer the request body: the request bodies in progress hold all the memory set aside for them"};
}

// How long the oldest body waits for room when bodies side by side have
// filled their budget (the younger ones are refused meanwhile).
constexpr std::chrono::milliseconds kRoomPatience{2000};

std::optional<BodyRejection> BodyBuffer::append(std::string_view chunk, BodyBudget::Pace::Clock::time_point now) {
  if (chunk.size() > limit_ - bytes_.size()) return body_too_large();
  pace_.arrived(chunk.size(), now);
  const std::size_t needed = bytes_.size() + chunk.size();
  // The claim follows the bytes that arrived, ahead of them only as far as
  // the body's pace, and never past the declared length (or the limit): not
  // the block the bytes lie in, which is either the declared length,
  // reserved at once, or for a chunked body a doubling one. Their pages are
  // only taken as the bytes arrive.
  const std::size_t most = std::min(limit_, static_cast<std::size_t>(declared_.value_or(limit_)));
  if (needed > bytes_.capacity()) {
    constexpr std::size_t first_block = 64 << 10;
    std::size_t grown = std::max({needed, 2 * bytes_.capacity(), first_block});
    // A declared length is reserved at once, so that the bytes never move.
    if (declared_ && *declared_ >= needed) grown = static_cast<std::size_t>(*declared_);
    grown = std::min(grown, limit_);
    const std::size_t claimed = std::max(needed, std::min(most, needed + pace_.ahead()));
    // The old bytes and their copy are both held while they move.
    const std::size_t moving = bytes_.size();
    if (!claim_.resize_or_wait(std::max(claim_.size(), claimed) + moving, kRoomPatience)) return body_over_budget();
    // Moved by hand, so that the old block's pages go back as it is freed.
    std::string larger;
    larger.reserve(grown);
    larger.append(bytes_);
    free_body(bytes_);
    bytes_ = std::move(larger);
    claim_.resize(claimed);
  } else if (!claim_.follow(needed, most, pace_, kRoomPatience)) {
    return body_over_budget();
  }
  bytes_.append(chunk);
  return std::nullopt;
}

void free_body(std::string& bytes) {
  // Below this a block is left to the heap to reuse: the bodies of most
  // requests are that small.
  constexpr std::size_t large = std::size_t{64} << 10;
  if (bytes.capacity() >= large) give_back_pages(bytes.data(), bytes.capacity());
  std::string().swap(bytes);
}

BodyRejection logged(BodyRejection rejection) {
  log::trace("velumi_rpc::wire", "rejecting request", {{"status", rejection.status}, {"text", rejection.text}});
  return rejection;
}

}  // namespace velumi::rpc::wire
