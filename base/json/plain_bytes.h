#pragma once
// Fast scans for the bytes that end a run of plain text, for readers that
// take megabytes of a JSON string (a base64 image) at a time. They use the
// widest vector instructions `cpu::vector_isa` allows (AVX-512 or AVX2;
// byte by byte without either).

#include <cstddef>
#include <string_view>

namespace velumi::json {

// The offset of the first '"', '\\' or control character (below 0x20) in
// `text`, or its size: where the content of a JSON string stops being
// taken as it is.
std::size_t string_stop(std::string_view text);

// The length of the leading run of plain bytes: ASCII from 0x20 up, other
// than '"' and '\\', which any part of a JSON string, of an event-stream
// line and of UTF-8 text takes as they are.
std::size_t plain_prefix_length(std::string_view text);

}  // namespace velumi::json
