#include "app/pipeline/engine/engine_registry.h"

#include <algorithm>
#include <vector>

#include "app/pipeline/engines/builtin_engines.h"
#include "base/text/excerpt.h"

namespace velumi::app::pipeline {

Error engine_not_available(std::string_view id) {
  return Error("engine `{}` is not available in this build", id);
}

std::span<const EngineInfo* const> engine_registry() {
  // Registration is an explicit list rather than self-registering static
  // objects: the engines live in a static library, and the linker drops any
  // object file that nothing references, together with its static
  // initializers. Listing the engines here references every module, so a
  // program gets all of them however it is linked. The list is in
  // registration order; the registry yields the newest first.
  static const std::vector<const EngineInfo*> registry = [] {
    auto order = engines::builtin_engines_in_registration_order();
    std::vector<const EngineInfo*> newest_first(order.begin(), order.end());
    std::ranges::reverse(newest_first);
    return newest_first;
  }();
  return registry;
}

Result<const EngineInfo*> find_engine(std::string_view id) {
  for (const EngineInfo* info : engine_registry())
    if (info->id == id) return info;
  // The identifier comes from outside: quote a bounded excerpt of it.
  return fail("unknown engine: {}", quoted_excerpt(id));
}

}  // namespace velumi::app::pipeline
