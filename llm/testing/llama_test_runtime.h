#pragma once
// The real llama.cpp runtime for tests and benchmarks, set up once per
// process: a temporary data root (removed at exit) with the llama.cpp
// package installed from the sources scripts/setup.sh leaves, the runtime
// libraries bound and the shared backend started. The libraries bind to one
// directory per process, so every test of a binary shares this one.
//
//   auto& llama = VELUMI_TRY_VALUE(llm::testing::llama_test_runtime());  // or ASSERT on the result
//   auto model = llm::LlamaModel::load(path, model_id, true, llama.backend, {.threads = 1});

#include <filesystem>
#include <memory>

#include "base/error/error.h"
#include "llm/safe/llama_handles.h"
#include "runtime/runtime_manager.h"

namespace velumi::llm::testing {

struct LlamaTestRuntime {
  std::filesystem::path data_root;
  std::shared_ptr<runtime::RuntimeManager> runtime;
  SharedBackend backend;
};

// The error says what is missing (run scripts/setup.sh) when the sources are absent.
Result<LlamaTestRuntime*> llama_test_runtime();

}  // namespace velumi::llm::testing
