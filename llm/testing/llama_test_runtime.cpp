#include "llm/testing/llama_test_runtime.h"

#include <cstdlib>
#include <mutex>

#include "runtime/llama/llama_package.h"

namespace velumi::llm::testing {

namespace {

std::filesystem::path g_root_to_remove;

void remove_root() {
  std::error_code ignored;
  if (!g_root_to_remove.empty()) std::filesystem::remove_all(g_root_to_remove, ignored);
}

Result<LlamaTestRuntime*> set_up() {
  const auto sources = runtime::llama::default_sources();
  std::error_code ec;
  if (!std::filesystem::is_directory(sources.npm_libraries, ec))
    return fail("`{}` is missing: run scripts/setup.sh (it installs the pinned npm package)",
                sources.npm_libraries.string());
  std::string pattern = (std::filesystem::temp_directory_path() / "velumi-llama-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("failed to create a temporary data root");
  g_root_to_remove = pattern;
  std::atexit(remove_root);

  auto* state = new LlamaTestRuntime();  // lives for the process, like the bound libraries
  state->data_root = pattern;
  state->runtime = VELUMI_TRY_VALUE(runtime::build_runtime_manager(state->data_root, true, runtime::HttpSettings{}));
  VELUMI_TRY_CONTEXT(runtime::llama::install(*state->runtime, sources), "failed to install the llama.cpp package");
  state->backend = VELUMI_TRY_VALUE(acquire_backend(*state->runtime));
  return state;
}

}  // namespace

Result<LlamaTestRuntime*> llama_test_runtime() {
  static std::mutex mutex;
  static std::optional<Result<LlamaTestRuntime*>> result;
  std::lock_guard lock(mutex);
  if (!result) result = set_up();
  return *result;
}

}  // namespace velumi::llm::testing
