#pragma once
// The llama.cpp runtime these tests run on: a data root whose llama.cpp
// directory holds the real ggml and llama libraries of the pinned package
// and a scripted libmtmd (llm/testing/fakes/fake_mtmd.c), bound once per
// process; a tiny GGUF text model whose chat template places the image
// marker; a projector file for the fake to open; and the fake's controls.
//
//   MultimodalRuntime& rt = MultimodalRuntime::shared();   // binds on first use
//   rt.fake().set("vision", 0);
//   auto ocr = llm::PaddleOcrVl::load(*rt.runtime(), rt.model_path(), rt.projector_path(), true, rt.backend());

#include <dlfcn.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "llm/safe/llama_handles.h"
#include "llm/testing/tiny_gguf.h"
#include "runtime/runtime_manager.h"

namespace velumi::app::testing {

// The template of the tiny model: ChatML around the user's content list,
// the image as the recogniser's media marker.
inline constexpr std::string_view kOcrChatTemplate =
    "{{ bos_token }}{% for message in messages %}<|im_start|>{{ message['role'] }}\n"
    "{% for item in message['content'] %}{% if item['type'] == 'image' %}"
    "<|IMAGE_START|><|IMAGE_PLACEHOLDER|><|IMAGE_END|>{% else %}{{ item['text'] }}{% endif %}{% endfor %}"
    "<|im_end|>\n{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// The controls the fake libmtmd exports.
class FakeMtmd {
 public:
  static Result<FakeMtmd> attach();  // the libmtmd.so already loaded by the binding
  void reset() const { reset_(); }
  void set(std::string_view key, int value) const;
  std::string log() const { return log_(); }
  int live() const { return live_(); }

 private:
  void (*reset_)() = nullptr;
  int (*set_)(const char*, int) = nullptr;
  const char* (*log_)() = nullptr;
  int (*live_)() = nullptr;
};

// Which libmtmd the llama.cpp directory gets.
enum class MtmdVariant { complete, without_eval_chunks, missing };

// A data root with its llama.cpp directory filled for `variant`; the
// runtime manager works offline.
Result<std::shared_ptr<runtime::RuntimeManager>> runtime_with(const std::filesystem::path& data_root,
                                                               MtmdVariant variant);

class MultimodalRuntime {
 public:
  // Created and bound on first use (a failed set-up fails every test that uses it).
  static MultimodalRuntime& shared();

  const std::shared_ptr<runtime::RuntimeManager>& runtime() const { return runtime_; }
  const llm::SharedBackend& backend() const { return backend_; }
  const FakeMtmd& fake() const { return fake_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& model_path() const { return model_path_; }
  const std::filesystem::path& projector_path() const { return projector_path_; }
  // Writes another tiny model (its chat template from `options`) under the root.
  Result<std::filesystem::path> write_model(std::string_view name, const llm::testing::TinyGgufOptions& options) const;
  // The tiny model's options with the OCR template.
  static llm::testing::TinyGgufOptions ocr_model_options();

  const std::string& setup_error() const { return setup_error_; }

 private:
  MultimodalRuntime() = default;
  Result<void> set_up();

  std::filesystem::path root_;
  std::shared_ptr<runtime::RuntimeManager> runtime_;
  llm::SharedBackend backend_;
  FakeMtmd fake_;
  std::filesystem::path model_path_;
  std::filesystem::path projector_path_;
  std::string setup_error_;
};

}  // namespace velumi::app::testing
