#include "rpc/server/api_error.h"

#include "base/json/writer.h"

namespace velumi::rpc {
namespace {

// A message is cut to this many bytes (on a character boundary, with "…"
// after it): an error that quotes what a client sent (a name, an id) must
// not send megabytes back. Escaped for JSON, a reply stays within 64 KiB.
constexpr std::size_t max_message_bytes = 8 * 1024;

std::string_view bounded_message(std::string_view text, std::string& storage) {
  if (text.size() <= max_message_bytes) return text;
  std::size_t end = max_message_bytes;
  // Back up over UTF-8 continuation bytes to the start of a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  storage.assign(text.substr(0, end));
  storage += "\xE2\x80\xA6";  // …
  return storage;
}

}  // namespace

std::string ApiError::to_json() const {
  std::string out;
  std::string storage;
  json::Writer w(out);
  w.begin_object();
  w.key("status").u64(status);
  w.key("message").string(bounded_message(message, storage));
  w.end_object();
  return out;
}

void ApiError::reply(HttpResponse& res) const {
  res.status = status;
  res.set_content(to_json(), "application/json");
}

void reply_text(HttpResponse& res, int status, std::string_view text) {
  res.status = status;
  std::string storage;
  res.set_content(std::string(bounded_message(text, storage)), "text/plain; charset=utf-8");
}

void reply_method_not_allowed(HttpResponse& res, const std::vector<std::string>& allowed) {
  std::string allow;
  for (const auto& method : allowed) {
    allow += allow.empty() ? "" : ", ";
    allow += method;
  }
  reply_text(res, 405, "method not allowed");
  res.set_header("Allow", allow);
}

}  // namespace velumi::rpc
