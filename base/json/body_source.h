/*
 * Adapts the JSON tokenizer to the Source interface, with one tokenizer holding the reading
 * position, so calls must follow the order of the text.
 */
#pragma once
// Source over the bytes of a request body (see source.h).

#include "base/json/source.h"
#include "base/json/tokenizer.h"

namespace velumi::json {

class BodySource final : public Source {
 public:
  explicit BodySource(std::string_view bytes) : t_(bytes) {}

  Kind peek() override;
  void read_null() override { t_.read_null(); }
  bool read_bool() override { return t_.read_bool(); }
  Number read_number() override { return t_.read_number(); }
  std::string_view read_string() override { return t_.read_string(); }
  void begin_array() override { t_.begin_array(); }
  bool next_element() override { return t_.next_element(); }
  void begin_object() override { t_.begin_object(); }
  // Gives nullopt when the object has no further member; the colon after a key is left to
  // read_colon.
  std::optional<std::string_view> next_key() override;
  void read_colon() override { t_.read_colon(); }
  void skip_value() override { t_.skip_value(); }
  Value take_value() override;
  // Opens an object and reads its first key as the variant's name; end_variant then closes it as a
  // single-member object.
  std::string_view begin_variant() override;
  void end_variant() override;
  void examine_opening() override { t_.examine_next_byte(); }
  [[noreturn]] void fail(std::string message) override;
  // Raised as a syntax error at the current position, where fail raises a data error.
  [[noreturn]] void fail_too_long() override;
  [[noreturn]] void fail_not_variant() override;

  // After the record: only blanks may follow.
  void finish() { t_.finish(); }

 private:
  Tokenizer t_;
};

}  // namespace velumi::json
