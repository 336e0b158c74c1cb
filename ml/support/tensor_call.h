#pragma once
// The border between the tensor engine's exceptions and our error values:
// runs a block of tensor code and turns whatever it throws into an `Error`
// with the given context ("failed to run the UNet head").
//
//   return tensor_call("failed to preprocess the page", [&] { return ...; });

#include <exception>
#include <string_view>
#include <type_traits>

#include "base/error/error.h"

namespace velumi::ml {

// The exception's message; for the tensor engine's own errors without the
// C++ backtrace it appends.
Error tensor_error(const std::exception& e);

template <class F>
auto tensor_call(std::string_view context, F&& body) -> Result<std::invoke_result_t<F>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const std::exception& e) {
    return fail(tensor_error(e).context(std::string(context)));
  }
}

}  // namespace velumi::ml
