#pragma once
// Inside the readers a failure travels as this exception, so that the happy
// path carries no error checks and each nesting level can put its path step
// in front on the way out. It never leaves base/json: every entry point
// catches it and returns the json::Error as a value.

#include <string>
#include <utility>

#include "base/json/error.h"

namespace velumi::json {

struct ReadFailure {
  Error error;

  void prepend(PathStep step) { error.path.insert(error.path.begin(), std::move(step)); }
};

[[noreturn]] inline void throw_data(std::string message) {
  throw ReadFailure{Error{Error::Kind::data, std::move(message), {}, 0, 0}};
}

}  // namespace velumi::json
