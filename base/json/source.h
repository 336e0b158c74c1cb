#pragma once
// Where a record reader takes its JSON from. Two sources exist and every
// record reader runs on both, so the two accept the same records:
//  - BodySource (body_source.h): the bytes of a request body, read in one
//    pass through the tokenizer; failures carry the path and the position.
//  - ValueSource (value_source.h): a parsed value tree; object members are
//    met in ascending byte order of their names; failures are text only.
// The differences the wire fixes between the two (a sequence too long,
// enumeration shapes) live behind the virtual calls below.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/number.h"
#include "base/json/value.h"

namespace velumi::json {

class Source {
 public:
  using Kind = Value::Kind;
  virtual ~Source() = default;

  // What the next value is (body: blanks skipped; the end of the input or a
  // byte that starts no value is a syntax failure).
  virtual Kind peek() = 0;
  virtual void read_null() = 0;
  virtual bool read_bool() = 0;
  virtual Number read_number() = 0;
  // The unescaped text; the view lives until the next read.
  virtual std::string_view read_string() = 0;

  virtual void begin_array() = 0;
  // True when another element follows; false when the array has ended.
  virtual bool next_element() = 0;
  virtual void begin_object() = 0;
  // The next member's name, or nothing when the object has ended. The colon
  // is read by read_colon, so a failure about the name points at the name.
  virtual std::optional<std::string_view> next_key() = 0;
  virtual void read_colon() = 0;
  virtual void skip_value() = 0;
  // The next value whole, as a tree. The body source keeps repeated member
  // names as written; a parsed value has none left.
  virtual Value take_value() = 0;

  // The externally tagged shape `{"name": payload}` of an enumeration: opens
  // the object (after peek() said object) and gives the single member's name;
  // read_colon, the payload, then end_variant follow.
  virtual std::string_view begin_variant() = 0;
  virtual void end_variant() = 0;

  // Takes in the opening bracket or brace of the array or object at hand, so
  // that a failure raised next points at it.
  virtual void examine_opening() {}

  // A data failure located where the reader stands.
  [[noreturn]] virtual void fail(std::string message) = 0;
  // An array with more elements than the list or record has room for;
  // called once next_element() said one more follows.
  [[noreturn]] virtual void fail_too_long() = 0;
  // An enumeration given as neither a string nor an object.
  [[noreturn]] virtual void fail_not_variant() = 0;
};

}  // namespace velumi::json
