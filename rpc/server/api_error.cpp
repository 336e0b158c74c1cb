#include "rpc/server/api_error.h"

#include <httplib.h>

#include "base/json/writer.h"

namespace velumi::rpc {

std::string ApiError::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("status").u64(status);
  w.key("message").string(message);
  w.end_object();
  return out;
}

void ApiError::reply(httplib::Response& res) const {
  res.status = status;
  res.set_content(to_json(), "application/json");
}

void reply_text(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

}  // namespace velumi::rpc
