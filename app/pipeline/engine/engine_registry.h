#pragma once
// The registry of the engines built into the program. It is complete before
// the first look-up, never changes afterwards, and is read without a lock.
// Iteration yields the newest registration first.

#include <span>
#include <string_view>

#include "app/pipeline/engine/engine.h"
#include "base/error/error.h"

namespace velumi::app::pipeline {

// Every registered engine, newest registration first.
std::span<const EngineInfo* const> engine_registry();

// The first engine in registry order whose id equals `id` byte for byte;
// fails with "unknown engine: {id}".
Result<const EngineInfo*> find_engine(std::string_view id);

}  // namespace velumi::app::pipeline
