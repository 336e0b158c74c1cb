#pragma once
// Runs tensor code that reports failures by throwing and turns the exception
// into an error value, so that model code returns the tensor engine's error
// to its caller unchanged:
//
//   return engine_call([&] { return at::matmul(x, w.t()); });

#include <exception>
#include <type_traits>

#include "base/error/error.h"

namespace velumi::ml {

template <class F>
auto engine_call(F&& f) -> Result<std::invoke_result_t<F&>> {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(Error::from_exception(e));
  }
}

}  // namespace velumi::ml
