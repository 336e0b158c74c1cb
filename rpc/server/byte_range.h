#pragma once
// The part of a reply that a "Range" header asks for (RFC 9110 §14). One
// range is served; a header that asks for several (whose multipart reply
// could be many times the resource's size: "bytes=0-,0-,0-,...") gets the
// whole resource, and so does a header that is not a valid byte range. A
// valid range that starts past the end cannot be served (416).
//
//   auto range = byte_range_of(req.get_header_value("Range"), body.size());
//   if (range.kind == ByteRange::part) body = body.substr(range.offset, range.length);

#include <cstdint>
#include <string_view>

namespace velumi::rpc {

struct ByteRange {
  enum Kind { whole, part, unsatisfiable };
  Kind kind = whole;
  // For `part`: the bytes served, never empty and never past the end.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// What `header` (a Range header's value) asks of a resource of `size` bytes.
ByteRange byte_range_of(std::string_view header, std::uint64_t size);

}  // namespace velumi::rpc
