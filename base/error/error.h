#pragma once
// Errors are values: a chain of context messages, outermost first, printed
// joined by ": ". Messages read "failed to <verb> <object>", lower case, no
// final period, identifiers and paths in backticks.
//
//   return Error("failed to open project `{}`", path).caused_by(io_error);
//   VELUMI_TRY(auto scene, read_scene(path));

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velumi {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  template <class... Args>
    requires(sizeof...(Args) > 0)
  explicit Error(fmt::format_string<Args...> format, Args&&... args)
      : Error(fmt::format(format, std::forward<Args>(args)...)) {}

  // Appends the chain of `cause` below this error's messages.
  Error caused_by(const Error& cause) &&;
  Error caused_by(std::string cause) &&;

  // Puts a new outermost message in front of the chain.
  Error& context(std::string message) &;
  Error context(std::string message) &&;

  // An error built from a caught library exception.
  static Error from_exception(const std::exception& e);
  // An error for a failed system call: "{what}: {strerror(errnum)}".
  static Error from_errno(std::string what, int errnum);

  const std::vector<std::string>& chain() const { return chain_; }
  // The outermost message alone.
  const std::string& message() const;
  // The root cause alone.
  const std::string& root_cause() const;
  // The whole chain, outer first, joined by ": ".
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

// Adds an outer context message to a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string message) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::move(message)));
  return result;
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace velumi

template <>
struct fmt::formatter<velumi::Error> : fmt::formatter<std::string> {
  auto format(const velumi::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};

// Evaluates a Result; on failure returns its error (converted to the
// enclosing function's unexpected type), otherwise yields the value.
#define VELUMI_TRY_VALUE(expr)                                       \
  ({                                                                 \
    auto&& velumi_try_result_ = (expr);                              \
    if (!velumi_try_result_)                                         \
      return ::std::unexpected(::std::move(velumi_try_result_).error()); \
    ::std::move(velumi_try_result_).value();                         \
  })

// As VELUMI_TRY_VALUE, with an outer context message added on failure.
#define VELUMI_TRY_CONTEXT(expr, ...)                                            \
  ({                                                                             \
    auto&& velumi_try_result_ = (expr);                                          \
    if (!velumi_try_result_)                                                     \
      return ::std::unexpected(::velumi::Error(::std::move(velumi_try_result_).error()) \
                                   .context(::fmt::format(__VA_ARGS__)));        \
    ::std::move(velumi_try_result_).value();                                     \
  })

// For results whose value is void.
#define VELUMI_TRY(expr)                                             \
  do {                                                               \
    auto&& velumi_try_result_ = (expr);                              \
    if (!velumi_try_result_)                                         \
      return ::std::unexpected(::std::move(velumi_try_result_).error()); \
  } while (0)
