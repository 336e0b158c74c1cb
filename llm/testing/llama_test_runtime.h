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
#include <map>
#include <memory>
#include <optional>
#include <string>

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

// A folder `dir` holding the package's libraries as links to the sources
// scripts/setup.sh leaves, for a process that binds another build (a child
// process of a death test: the libraries bind once per process). Each entry
// of `replace` names a package file ("libmtmd.so") and what stands in its
// place: a path to link instead (a fake library), or nothing to leave it out.
//
//   auto dir = VELUMI_TRY_VALUE(link_llama_libraries(root / "libs", {{"libmtmd.so", fake_mtmd}}));
//   EXPECT_EXIT({ ... sys::init_runtime_libraries(dir) ... std::_Exit(0); }, ExitedWithCode(0), ".*");
Result<std::filesystem::path> link_llama_libraries(
    const std::filesystem::path& dir, const std::map<std::string, std::optional<std::filesystem::path>>& replace = {});

}  // namespace velumi::llm::testing
