#pragma once
// The answer to one call of the page's shell bridge: a value (JSON) or an
// error message, given once, on the main thread. A call answered later
// (a dialog, a download) keeps its reply until then.

#include <webkit2/webkit2.h>

#include <string>

#include "base/json/value.h"
#include "base/json/writer.h"

namespace velumi::shell {

struct BridgeReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  BridgeReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~BridgeReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  BridgeReply(const BridgeReply&) = delete;
  BridgeReply& operator=(const BridgeReply&) = delete;

  void value(const json::Value& v) {
    std::string text = json::to_text(v);
    JSCValue* js = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, js);
    g_object_unref(js);
  }
  void error(const std::string& message) { webkit_script_message_reply_return_error_message(reply, message.c_str()); }
};

}  // namespace velumi::shell
