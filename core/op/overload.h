#pragma once

namespace velumi::core {

// One visitor from several lambdas, for std::visit.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace velumi::core
