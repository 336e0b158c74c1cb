/*
 * Turns a caught exception into an error value, telling the engine's exceptions apart by their
 * runtime type.
 */
#include "ml/support/tensor_call.h"

#include <c10/util/Exception.h>

namespace velumi::ml {

Error tensor_error(const std::exception& e) {
  if (const auto* engine = dynamic_cast<const c10::Error*>(&e)) return Error(engine->what_without_backtrace());
  return Error::from_exception(e);
}

}  // namespace velumi::ml
