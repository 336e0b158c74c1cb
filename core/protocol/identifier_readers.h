#pragma once
// JSON reading of identifiers and date-times:
//  - PageId / NodeId: a string in one of the four UUID forms (simple,
//    hyphenated, braced, URN); other JSON is "a formatted UUID string", bad
//    text fails with "UUID parsing failed: " and the parser's diagnosis;
//  - BlobRef: a string of exactly 64 characters of [0-9a-f]; anything else is
//    refused here, so no other text can reach the blob store's file names;
//  - DateTime: an RFC 3339 string, converted to UTC.

#include "base/json/read.h"
#include "base/time/date_time.h"
#include "core/scene/ids.h"

namespace velumi::core::protocol {

Uuid read_uuid(json::Source& src);
inline PageId read_page_id(json::Source& src) { return PageId(read_uuid(src)); }
inline NodeId read_node_id(json::Source& src) { return NodeId(read_uuid(src)); }
BlobRef read_blob_ref(json::Source& src);
DateTime read_date_time(json::Source& src);

// The form check alone.
bool is_blob_ref_text(std::string_view text);

}  // namespace velumi::core::protocol
