#pragma once
// The run order of a job's engines: every engine after the engines that
// produce the kinds it needs. Computed once per job from the engines as the
// request lists them; the order depends on nothing else.

#include <cstddef>
#include <span>
#include <vector>

#include "app/pipeline/engine/engine.h"
#include "base/error/error.h"

namespace velumi::app::pipeline {

// Positions into `engines`, each once, in run order. When several listed
// engines produce one kind, the last of them supplies it to everybody; a
// need nobody in the list produces adds no dependency. Fails with
// "duplicate engine: {id}" (the second occurrence) or "cycle at '{id}'".
Result<std::vector<std::size_t>> resolve_engine_order(std::span<const EngineInfo* const> engines);

}  // namespace velumi::app::pipeline
