/*
 * Sets up one llama.cpp runtime on first request and hands the stored outcome to later callers; a
 * separate helper fills a folder with links to the library files. Setup checks the npm library
 * folder, makes a temporary data root, then builds the manager, installs the package into it and
 * acquires the backend, in that order because each step uses the result of the one before.
 */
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
  // mkdtemp replaces the XXXXXX in place, so from here on `pattern` is the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) return fail("failed to create a temporary data root");
  // Recorded before the steps that can still fail, so a failed install also has its folder removed
  // at exit.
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
  // A failure is stored as well: later calls get the same error back and setup is not retried.
  if (!result) result = set_up();
  return *result;
}

Result<std::filesystem::path> link_llama_libraries(
    const std::filesystem::path& dir, const std::map<std::string, std::optional<std::filesystem::path>>& replace) {
  const auto sources = runtime::llama::default_sources();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error("failed to create `{}`", dir.string()).caused_by(ec.message()));
  for (const auto& library : runtime::llama::libraries(runtime::llama::LlamaVariant::linux_cpu_x64)) {
    const std::string file(library.file);
    std::filesystem::path target =
        (library.source == runtime::llama::LibrarySource::mtmd_build ? sources.mtmd_build : sources.npm_libraries) /
        file;
    // A key that matches no package file has no effect.
    if (auto it = replace.find(file); it != replace.end()) {
      if (!it->second) continue;
      target = *it->second;
    }
    // Fails if the name already exists in `dir`, so a folder can't be filled twice.
    std::filesystem::create_symlink(target, dir / file, ec);
    if (ec) return fail(Error("failed to link `{}`", (dir / file).string()).caused_by(ec.message()));
  }
  return dir;
}

}  // namespace velumi::llm::testing
