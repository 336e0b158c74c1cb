/*
 * Reads identifiers and date-times by testing the JSON kind first and the text second, so the two
 * mistakes get different messages. The readers depend on `fail` and `fail_type` not returning,
 * because the parsed result is dereferenced right after the check.
 */
#include "core/protocol/identifier_readers.h"

#include <string>

#include "base/json/writer.h"

namespace velumi::core::protocol {

Uuid read_uuid(json::Source& src) {
  if (src.peek() != json::Source::Kind::string) json::fail_type(src, "a formatted UUID string");
  auto uuid = Uuid::parse(src.read_string());
  if (!uuid) src.fail(uuid.error().message());
  return *uuid;
}

// Upper-case digits are refused, not folded to lower case, so one hash value has a single accepted
// spelling.
bool is_blob_ref_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

BlobRef read_blob_ref(json::Source& src) {
  if (src.peek() != json::Source::Kind::string) json::fail_type(src, "a string");
  const std::string_view text = src.read_string();
  if (!is_blob_ref_text(text)) {
    std::string found = "string ";
    json::append_quoted(found, text);
    src.fail("invalid value: " + found + ", expected 64 lower-case hexadecimal digits");
  }
  return BlobRef(std::string(text));
}

DateTime read_date_time(json::Source& src) {
  if (src.peek() != json::Source::Kind::string) json::fail_type(src, "an RFC 3339 formatted date and time string");
  auto t = DateTime::parse_rfc3339(src.read_string());
  if (!t) src.fail(t.error().reason);
  return *t;
}

}  // namespace velumi::core::protocol
