/*
 * Words the errors that weight readers share, printing both shapes of a mismatch through
 * `shape_text` so that they read alike; a scalar's shape prints as `[]`.
 */
#include "ml/common/weights/weight_backend.h"

#include <fmt/format.h>

namespace velumi::ml {

std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

Error missing_tensor_error(std::string_view name) { return Error("cannot find tensor `{}`", name); }

Error shape_mismatch_error(std::string_view name, std::span<const std::int64_t> expected,
                           std::span<const std::int64_t> actual) {
  return Error("shape mismatch for tensor `{}`: expected {}, got {}", name, shape_text(expected), shape_text(actual));
}

}  // namespace velumi::ml
