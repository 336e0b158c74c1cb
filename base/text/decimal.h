#pragma once
// Unsigned decimal integers written by another program (a stored count, a
// header, a reply member): ASCII digits after at most one "+", nothing
// else, no white space. The reasons are the texts the stored-record and
// reply readers report.

#include <cstdint>
#include <string_view>

#include "base/error/error.h"

namespace velumi {

// The value, or "cannot parse integer from empty string", "invalid digit
// found in string" (a sign alone, a "-", a space, any other character) or
// "number too large to fit in target type".
Result<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace velumi
