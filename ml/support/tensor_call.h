#pragma once
// The border between the tensor engine's exceptions and our error values:
// runs a block of tensor code and turns whatever it throws into an `Error`
// with the given context ("failed to run the UNet head").
//
//   return tensor_call("failed to preprocess the page", [&] { return ...; });

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error/error.h"

namespace velumi::ml {

// The exception's message; for the tensor engine's own errors without the
// C++ backtrace it appends.
Error tensor_error(const std::exception& e);

// Runs `body`; the tensor engine's exception becomes its error as it is.
template <class F>
auto tensor_try(F&& body) -> Result<std::invoke_result_t<F>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const std::exception& e) {
    return fail(tensor_error(e));
  }
}

template <class F>
auto tensor_call(std::string_view context, F&& body) -> Result<std::invoke_result_t<F>> {
  auto result = tensor_try(std::forward<F>(body));
  if (!result) return fail(std::move(result.error()).context(std::string(context)));
  return result;
}

// For a block that returns a `Result` of its own (its checks fail with their
// own messages): the tensor engine's exceptions become the error unchanged,
// without context, as if the engine had returned them.
//
//   return engine_result([&]() -> Result<at::Tensor> { ...; return y; });
template <class F>
auto engine_result(F&& body) -> std::invoke_result_t<F> {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(tensor_error(e));
  }
}

}  // namespace velumi::ml
