#include "base/json/body_source.h"

#include "base/json/read.h"
#include "base/json/value_parser.h"

namespace velumi::json {

Source::Kind BodySource::peek() {
  switch (t_.peek_value()) {
    case Tokenizer::Start::null: return Kind::null;
    case Tokenizer::Start::boolean: return Kind::boolean;
    case Tokenizer::Start::number: return Kind::number;
    case Tokenizer::Start::string: return Kind::string;
    case Tokenizer::Start::array: return Kind::array;
    case Tokenizer::Start::object: return Kind::object;
  }
  return Kind::null;
}

std::optional<std::string_view> BodySource::next_key() {
  if (!t_.next_member()) return std::nullopt;
  return t_.read_key();
}

Value BodySource::take_value() { return parse_subtree(t_, true); }

std::string_view BodySource::begin_variant() {
  t_.begin_object();
  // The name must follow at once: `{}` is "expected value" like any byte
  // that starts no value; a non-string name is the wrong type of identifier.
  if (peek() != Kind::string) fail_type(*this, "variant identifier");
  return t_.read_string();
}

void BodySource::end_variant() { t_.end_single_member_object(); }

void BodySource::fail(std::string message) { t_.fail_data(std::move(message)); }

void BodySource::fail_too_long() { t_.fail_syntax_here("trailing characters"); }

void BodySource::fail_not_variant() { t_.fail_syntax_here("expected value"); }

}  // namespace velumi::json
