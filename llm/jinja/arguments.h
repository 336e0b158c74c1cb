#pragma once
// Binding the arguments of a call to a built-in's parameters by Python's
// rules: positional ones first, then keywords by name; too many, unknown,
// repeated or missing ones fail.
//
//   auto args = bind_arguments<2>("replace", call, {"old", "new"}, 2);
//   std::string_view old_text = args.string(0);

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "llm/jinja/object.h"
#include "llm/jinja/value.h"

namespace velumi::llm::jinja {

template <std::size_t N>
struct BoundArguments {
  std::array<Value, N> values;
  std::array<bool, N> given{};

  bool has(std::size_t i) const { return given[i]; }
  const Value& operator[](std::size_t i) const { return values[i]; }
  Value get_or(std::size_t i, Value fallback) const { return given[i] ? values[i] : std::move(fallback); }
};

void bind_arguments(std::string_view function, CallArgs& args, std::span<const std::string_view> names,
                    std::size_t required, std::span<Value> values, std::span<bool> given);

template <std::size_t N>
BoundArguments<N> bind_arguments(std::string_view function, CallArgs& args,
                                 const std::array<std::string_view, N>& names, std::size_t required = 0) {
  BoundArguments<N> bound;
  bind_arguments(function, args, names, required, bound.values, bound.given);
  return bound;
}

inline BoundArguments<0> bind_arguments(std::string_view function, CallArgs& args) {
  BoundArguments<0> bound;
  bind_arguments(function, args, {}, 0, bound.values, bound.given);
  return bound;
}

// The argument as text, failing with a type error when it is no string.
std::string_view expect_string(std::string_view function, const Value& v);
// The argument as an integer (booleans count), failing otherwise.
std::int64_t expect_int(std::string_view function, const Value& v);

}  // namespace velumi::llm::jinja
