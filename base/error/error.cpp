/*
 * Builds and reads the message chain, whose front is the outermost message and whose back is the
 * root cause. Causes are added at the back and context at the front.
 */
#include "base/error/error.h"

#include <cstring>

namespace velumi {

// The whole chain of the cause is copied behind this one: "a" caused by "b: c" prints as "a: b:
// c".
Error Error::caused_by(const Error& cause) && {
  chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
  return std::move(*this);
}

Error Error::caused_by(std::string cause) && {
  chain_.push_back(std::move(cause));
  return std::move(*this);
}

Error& Error::context(std::string message) & {
  chain_.insert(chain_.begin(), std::move(message));
  return *this;
}

Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

Error Error::from_exception(const std::exception& e) { return Error(std::string(e.what())); }

Error Error::from_errno(std::string what, int errnum) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return Error(std::move(what)).caused_by(std::string(text));
}

// A default-constructed error has no messages; the static string gives the returned reference
// something lasting to refer to.
const std::string& Error::message() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

const std::string& Error::root_cause() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.back();
}

std::string Error::to_string() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace velumi
