#pragma once
// A 200 reply whose JSON body a route writes into a fresh writer:
//
//   reply_json(res, [&](json::Writer& w) { wire::serialize_meta_info(w, meta); });

#include <string>
#include <utility>

#include "base/json/writer.h"
#include "rpc/server/http_message.h"

namespace velumi::rpc {

template <class Write>
void reply_json(HttpResponse& res, Write&& write) {
  std::string body;
  json::Writer w(body);
  std::forward<Write>(write)(w);
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

// {"operationId": id}: the answer of a route that started a job.
inline void reply_operation_id(HttpResponse& res, const std::string& id) {
  reply_json(res, [&](json::Writer& w) { w.begin_object().key("operationId").string(id).end_object(); });
}

}  // namespace velumi::rpc
