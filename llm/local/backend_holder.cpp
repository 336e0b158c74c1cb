// The process-wide backend holder of llama_handles.h.
#include <mutex>

#include "llm/local/llama_model.h"
#include "llm/safe/llama_handles.h"
#include "llm/sys/runtime_libraries.h"

namespace velumi::llm {

namespace {

// Covers runtime initialization as well as g_held_backend, so two first callers cannot both start
// the backend.
std::mutex g_holder_mutex;
SharedBackend g_held_backend;

// The caller must hold g_holder_mutex. A failed start leaves the holder empty, so the next call
// tries again.
Result<SharedBackend> held_backend_locked() {
  if (g_held_backend) return g_held_backend;
  silence_native_logs();
  auto backend = init_llama_backend();
  if (!backend) return fail(Error("failed to start the llama.cpp backend").caused_by(backend.error().to_error()));
  g_held_backend = std::move(*backend);
  return g_held_backend;
}

}  // namespace

Result<SharedBackend> acquire_backend(const runtime::RuntimeManager& runtime) {
  std::lock_guard lock(g_holder_mutex);
  VELUMI_TRY_CONTEXT(sys::init_runtime_libraries(runtime), "failed to initialize the llama.cpp runtime");
  return held_backend_locked();
}

Result<SharedBackend> acquire_backend() {
  std::lock_guard lock(g_holder_mutex);
  // With no runtime manager to initialize from, this overload refuses before the logging and
  // backend calls that need bound libraries.
  if (!sys::runtime_libraries_initialized()) return fail("the llama.cpp runtime libraries are not initialized");
  return held_backend_locked();
}

}  // namespace velumi::llm
