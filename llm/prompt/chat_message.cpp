/*
 * Turns a chat message into the two forms its consumers need, a JSON object and a template map,
 * both taking the speaker's name from the role's text.
 */
#include "llm/prompt/chat_message.h"

namespace velumi::llm {

// For `other` the view points into this role's own string, so it must not outlive the role.
std::string_view ChatRole::text() const {
  switch (kind_) {
    case Kind::system: return "system";
    case Kind::user: return "user";
    case Kind::assistant: return "assistant";
    case Kind::other: return other_;
  }
  return other_;
}

void write_chat_message(json::Writer& w, const ChatMessage& message) {
  w.begin_object();
  w.key("role").string(message.role.text());
  w.key("content").string(message.content);
  w.end_object();
}

jinja::Value chat_message_value(const ChatMessage& message) {
  jinja::Map map;
  map.entries.reserve(2);
  map.entries.emplace_back(jinja::Value("role"), jinja::Value(message.role.text()));
  map.entries.emplace_back(jinja::Value("content"), jinja::Value(message.content));
  return jinja::Value::map(std::move(map));
}

}  // namespace velumi::llm
