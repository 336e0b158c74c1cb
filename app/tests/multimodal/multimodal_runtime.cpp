/*
 * Builds one test environment for the whole process: a scratch data root is filled with the llama
 * libraries and a fake libmtmd, the backend is acquired from it, and only then are the fake's
 * controls looked up. That order matters, because attach finds a library only once it is loaded.
 * The first failing step ends set_up and its text stays in setup_error_, so a test checks that
 * before it touches the handles.
 */
#include "app/tests/multimodal/multimodal_runtime.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "llm/testing/llama_test_runtime.h"
#include "runtime/llama/llama_package.h"

namespace velumi::app::testing {
namespace fs = std::filesystem;

Result<FakeMtmd> FakeMtmd::attach() {
  // RTLD_NOLOAD returns a handle only if the library is already in the process, so the controls
  // act on the same instance the binding calls instead of loading one here.
  void* library = ::dlopen("libmtmd.so", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return fail("the fake libmtmd is not loaded");
  FakeMtmd fake;
  fake.reset_ = reinterpret_cast<void (*)()>(::dlsym(library, "fake_mtmd_reset"));
  fake.set_ = reinterpret_cast<int (*)(const char*, int)>(::dlsym(library, "fake_mtmd_set"));
  fake.log_ = reinterpret_cast<const char* (*)()>(::dlsym(library, "fake_mtmd_log"));
  fake.live_ = reinterpret_cast<int (*)()>(::dlsym(library, "fake_mtmd_live"));
  ::dlclose(library);  // the binding keeps its own reference
  if (!fake.reset_ || !fake.set_ || !fake.log_ || !fake.live_) return fail("the loaded libmtmd is not the fake");
  return fake;
}

void FakeMtmd::set(std::string_view key, int value) const {
  if (set_(std::string(key).c_str(), value) != 0) std::abort();  // a key the fake does not know
}

Result<std::shared_ptr<runtime::RuntimeManager>> runtime_with(const fs::path& data_root, MtmdVariant variant) {
  auto runtime = VELUMI_TRY_VALUE(runtime::build_runtime_manager(data_root, true, runtime::HttpSettings{}));
  std::optional<fs::path> mtmd;
  // For the missing variant the optional stays empty, and the link step is given no libmtmd path.
  if (variant != MtmdVariant::missing)
    mtmd = fs::path(VELUMI_FAKE_MTMD_DIR) / (variant == MtmdVariant::complete ? "complete" : "incomplete") / "libmtmd.so";
  VELUMI_TRY(llm::testing::link_llama_libraries(runtime::llama::runtime_dir(*runtime), {{"libmtmd.so", mtmd}}));
  return runtime;
}

llm::testing::TinyGgufOptions MultimodalRuntime::ocr_model_options() {
  llm::testing::TinyGgufOptions options;
  options.chat_template = std::string(kOcrChatTemplate);
  options.eos_is_im_end = true;
  return options;
}

MultimodalRuntime& MultimodalRuntime::shared() {
  static MultimodalRuntime* instance = [] {
    // One thread per context: on a loaded 2-core machine more only waits.
    ::setenv("VELUMI_LLM_THREADS", "1", 0);
    // Held by a plain pointer and not deleted, so the reference stays valid until the process
    // ends; a failed set-up is not retried.
    auto* created = new MultimodalRuntime();
    if (auto ok = created->set_up(); !ok) created->setup_error_ = ok.error().to_string();
    return created;
  }();
  return *instance;
}

Result<fs::path> MultimodalRuntime::write_model(std::string_view name,
                                                const llm::testing::TinyGgufOptions& options) const {
  const fs::path path = root_ / "models" / std::string(name);
  VELUMI_TRY(llm::testing::write_tiny_gguf(path, options));
  return path;
}

Result<void> MultimodalRuntime::set_up() {
  // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
  // holds the real directory name.
  std::string pattern = (fs::temp_directory_path() / "velumi-multimodal-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot create a scratch directory");
  root_ = pattern;  // for the whole process: the bound libraries live in it
  // atexit takes a plain function pointer, so the lambda cannot capture and reads the path from a
  // static. Registering it before the later steps also cleans up after a failed set-up.
  static fs::path removed_at_exit;
  removed_at_exit = root_;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(removed_at_exit, ignored);
  });
  runtime_ = VELUMI_TRY_VALUE(runtime_with(root_, MtmdVariant::complete));
  backend_ = VELUMI_TRY_VALUE(llm::acquire_backend(*runtime_));
  fake_ = VELUMI_TRY_VALUE(FakeMtmd::attach());
  std::error_code ec;
  fs::create_directories(root_ / "models", ec);
  model_path_ = VELUMI_TRY_VALUE(write_model("ocr.gguf", ocr_model_options()));
  projector_path_ = root_ / "models" / "mmproj.gguf";
  std::ofstream(projector_path_) << "projector";
  return {};
}

}  // namespace velumi::app::testing
