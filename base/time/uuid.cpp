/*
 * Makes version 7 and version 4 UUIDs and converts UUIDs to and from text. All random bytes come
 * from fill_random, which aborts the process when the source reports an error. now_v7 takes its
 * timestamp and counter from one process-wide state behind a mutex, so ids made on different
 * threads share one order, and packs them after the lock is released. Parsing has two stages:
 * read_accepted_forms answers only yes or no, and on failure diagnose scans the text again to find
 * the reason.
 */
#include "base/time/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <vector>
#include "base/text/utf8.h"
#include "base/text/ascii.h"

namespace velumi {
namespace {

// The system's random source; a source that delivers nothing is fatal, as an
// identifier must never be made from predictable bits.
void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked for, so each round goes on after the bytes
    // already filled.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal can interrupt the call before it delivers anything; that is no failure, so the
      // call is repeated.
      if (errno == EINTR) continue;
      std::fputs("velumi: the system random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t random_bits(int count) {
  std::array<std::uint8_t, 8> b{};
  fill_random(b);
  std::uint64_t v = 0;
  for (auto byte : b) v = (v << 8) | byte;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  return count >= 64 ? v : v & ((std::uint64_t{1} << count) - 1);
}

std::uint64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count would become a huge timestamp in the unsigned cast.
  if (ms < 0) {
    std::fputs("velumi: the system clock reads before 1970\n", stderr);
    std::abort();
  }
  return static_cast<std::uint64_t>(ms);
}

// A 42-bit counter seeded with 41 random bits, so that a burst in one
// millisecond has at least 2^41 steps before it borrows the next millisecond.
constexpr int kCounterBits = 42;
constexpr int kSeedBits = 41;

struct V7State {
  std::mutex mutex;
  // The timestamp last issued. It never decreases and may run ahead of the clock.
  std::uint64_t last_ms = 0;
  std::uint64_t counter = 0;
};

V7State& v7_state() {
  static V7State state;
  return state;
}

// Reads 32 hex digits, hyphens allowed only at the given offsets.
std::expected<Uuid, bool> read_digits(std::string_view s, bool hyphenated) {
  // Callers pass 32 bare or 36 hyphenated characters, which keeps nibble / 2 below 16; longer text
  // would write past the array.
  Uuid::Bytes bytes{};
  int nibble = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::unexpected(false);
      continue;
    }
    const int digit = velumi::text::hex_digit_value(c);
    if (digit < 0) return std::unexpected(false);
    // An even nibble is the high half of its byte: "a3" first stores 0xa0, then ORs in 0x03.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (digit << (nibble % 2 ? 0 : 4)));
    ++nibble;
  }
  if (nibble != 32) return std::unexpected(false);
  return Uuid(bytes);
}

std::expected<Uuid, bool> read_accepted_forms(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return read_digits(text, false);
  if (text.size() == 36) return read_digits(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return read_digits(text.substr(1, 36), true);
  if (text.size() == 45 && text.starts_with(kUrn)) return read_digits(text.substr(9), true);
  return std::unexpected(false);
}

// Works only where a character of valid UTF-8 begins; diagnose ensures this by checking the whole
// text first and advancing by whole characters.
std::size_t utf8_length_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  return c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
}

// Explains why `text` is none of the accepted forms.
std::string diagnose(std::string_view text) {
  if (!is_valid_utf8(text)) return "non-UTF8 input";
  // 45 bytes is the longest accepted form: the 9-byte prefix plus 36.
  if (text.empty() || text.size() > 45) return fmt::format("invalid length: found {}", text.size());

  std::string_view body = text;
  std::size_t offset = 0;
  bool simple = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
    simple = false;
  } else if (text.starts_with("urn:uuid:")) {
    body = text.substr(9);
    offset = 9;
    simple = false;
  }

  std::vector<std::size_t> group_lengths{0};
  for (std::size_t i = 0; i < body.size();) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    std::size_t len = utf8_length_at(body, i);
    if (c == '-') {
      group_lengths.push_back(0);
    } else if (len > 1 || velumi::text::hex_digit_value(static_cast<char>(c)) < 0) {
      // The position is a zero-based byte offset into the whole text, so "{g}" reports `g` at 1.
      return fmt::format("invalid character: found `{}` at {}", body.substr(i, len), offset + i);
    } else {
      ++group_lengths.back();
    }
    i += len;
  }

  // Only digits are left here, so the length is what is wrong.
  if (group_lengths.size() == 1 && simple) return fmt::format("invalid length: found {}", text.size());
  if (group_lengths.size() != 5)
    return fmt::format("invalid group count: expected 5, found {}", group_lengths.size());
  constexpr std::array<std::size_t, 5> kExpected{8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 5; ++g) {
    if (group_lengths[g] != kExpected[g])
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kExpected[g],
                         group_lengths[g]);
  }
  return "failed to parse a UUID";
}

}  // namespace

Uuid Uuid::now_v7() {
  std::uint64_t ms = unix_millis_now();
  std::uint64_t timestamp = 0;
  std::uint64_t counter = 0;
  {
    V7State& state = v7_state();
    std::lock_guard lock(state.mutex);
    if (ms > state.last_ms) {
      state.last_ms = ms;
      state.counter = random_bits(kSeedBits);
    } else {
      // Also reached when the clock has stepped back: the id keeps last_ms and counts on, which
      // preserves the order.
      ++state.counter;
      if (state.counter >> kCounterBits) {
        // The counter has reached 2^42 and no longer fits its field. The later millisecond
        // outranks the smaller new seed, so ids still increase.
        ++state.last_ms;
        state.counter = random_bits(kSeedBits);
      }
    }
    timestamp = state.last_ms;
    counter = state.counter;
  }

  // Layout after the 48-bit timestamp: version nibble, the counter's top 12
  // bits, the variant, the counter's low 30 bits, then 32 random bits.
  Bytes b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(timestamp >> (40 - 8 * i));
  std::uint64_t counter_high = counter >> 30;               // 12 bits
  std::uint64_t counter_low = counter & ((1u << 30) - 1);   // 30 bits
  std::uint64_t tail = (counter_low << 32) | random_bits(32);  // 62 bits
  b[6] = static_cast<std::uint8_t>(0x70 | (counter_high >> 8));
  b[7] = static_cast<std::uint8_t>(counter_high);
  // tail has 62 bits, so tail >> 56 is at most 0x3F and leaves the two variant bits alone.
  b[8] = static_cast<std::uint8_t>(0x80 | (tail >> 56));
  for (int i = 9; i < 16; ++i) b[i] = static_cast<std::uint8_t>(tail >> (8 * (15 - i)));
  return Uuid(b);
}

Uuid Uuid::random_v4() {
  Bytes b{};
  fill_random(b);
  // Version and variant replace 6 of the 128 random bits; 122 stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
  if (auto id = read_accepted_forms(text)) return *id;
  return std::unexpected(UuidError{diagnose(text)});
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes land at text offsets 8, 13, 18 and 23, where read_digits expects
    // them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0xF]);
  }
  return out;
}

}  // namespace velumi
