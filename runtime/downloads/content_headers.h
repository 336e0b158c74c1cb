#pragma once
// The headers of a download's replies that give its span and its length,
// read as outside input: a server may send anything in them, so an error
// quotes a bounded excerpt of the value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi::runtime {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

// The span of "bytes first-last/total" (total may be "*"); none for any
// other text.
std::optional<ByteRange> parse_content_range(std::string_view value);

// The total of a Content-Range value: the decimal number after its last "/".
Result<std::uint64_t> content_range_total(std::string_view value);

// The Content-Length of a HEAD reply as a number (spaces and tabs around it
// and a "+" before it allowed), or the error the download reports.
Result<std::uint64_t> parse_content_length(std::string_view value, const std::string& url);

// The hub's own words on a refusal (its "X-Error-Message" header, such as
// "Access to this model is restricted."): one line of valid UTF-8, its
// blanks trimmed, every run of controls and white space (line separators and
// C1 controls such as U+0085 included) one space, direction controls
// dropped, malformed bytes U+FFFD; then cut on a character boundary to at
// most `kMaxQuotedBytes` bytes with "…" after a cut. None when it says
// nothing.
std::optional<std::string> hub_error_message(std::string_view value);

}  // namespace velumi::runtime
