#pragma once
// One message of a chat: who speaks and what. The online chat-completion
// providers send it as JSON {"role", "content"}; chat templates see it as a
// map with the same two members in that order.

#include <string>
#include <string_view>

#include "base/json/writer.h"
#include "llm/jinja/value.h"

namespace velumi::llm {

// "system", "user", "assistant", or any other role by its own text (the
// target-language turn of some models), written unchanged.
class ChatRole {
 public:
  static ChatRole system() { return ChatRole(Kind::system, {}); }
  static ChatRole user() { return ChatRole(Kind::user, {}); }
  static ChatRole assistant() { return ChatRole(Kind::assistant, {}); }
  static ChatRole other(std::string text) { return ChatRole(Kind::other, std::move(text)); }

  std::string_view text() const;
  bool operator==(const ChatRole&) const = default;

 private:
  enum class Kind : std::uint8_t { system, user, assistant, other };
  ChatRole(Kind kind, std::string text) : kind_(kind), other_(std::move(text)) {}
  Kind kind_;
  std::string other_;  // for `other` only
};

struct ChatMessage {
  ChatRole role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// {"role":…,"content":…}
void write_chat_message(json::Writer& w, const ChatMessage& message);
// The map {'role': …, 'content': …} a chat template iterates.
jinja::Value chat_message_value(const ChatMessage& message);

}  // namespace velumi::llm
