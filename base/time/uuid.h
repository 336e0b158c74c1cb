#pragma once
// UUIDs: 16 bytes, compared and hashed by those bytes (big-endian order, so
// byte order and text order agree).
//
// Fresh identifiers of the document are version 7 (`Uuid::now_v7`): they
// increase strictly within the process, also for calls in one millisecond.
// Operation identifiers are random version 4 (`Uuid::random_v4`).
//
// Text: `to_string` writes the 36-character lower-case form; `Uuid::parse`
// reads that form in either letter case, the 32 bare digits, the form in
// braces and the form after "urn:uuid:". A failure carries the parser's
// reason; `UuidError::message()` is the text callers show:
// "UUID parsing failed: invalid group count: expected 5, found 3".

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velumi {

struct UuidError {
  // The parser's own description, e.g. "invalid length: found 35".
  std::string reason;

  // "UUID parsing failed: " followed by the reason.
  std::string message() const { return "UUID parsing failed: " + reason; }

  bool operator==(const UuidError&) const = default;
};

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A fresh version 7 UUID; strictly greater than every one made before in
  // this process. Thread-safe.
  static Uuid now_v7();
  // A fresh random version 4 UUID.
  static Uuid random_v4();

  static std::expected<Uuid, UuidError> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // The version nibble (7 for `now_v7`, 4 for `random_v4`).
  unsigned version() const { return bytes_[6] >> 4; }
  bool is_nil() const { return *this == Uuid(); }

  // 36 characters, lower case, groups of 8-4-4-4-12.
  std::string to_string() const;

  auto operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace velumi

template <>
struct std::hash<velumi::Uuid> {
  std::size_t operator()(const velumi::Uuid& id) const noexcept {
    // The bytes are already well mixed (time + counter + random); fold them.
    std::uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = (hi << 8) | id.bytes()[i];
    for (int i = 8; i < 16; ++i) lo = (lo << 8) | id.bytes()[i];
    std::uint64_t h = hi ^ (lo * 0x9E3779B97F4A7C15ull);
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }
};

template <>
struct fmt::formatter<velumi::Uuid> : fmt::formatter<std::string_view> {
  auto format(const velumi::Uuid& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
