// The runtime library binding and the handles over the real llama.cpp
// libraries of the runtime package, on a tiny model the test writes.
// The libraries bind once per process: cases that need a process where
// nothing is bound yet run in a child process (death-test machinery).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "base/tests/scratch_dir.h"
#include "llm/local/llama_model.h"
#include "llm/safe/llama_handles.h"
#include "llm/sys/runtime_libraries.h"
#include "llm/testing/llama_test_runtime.h"
#include "llm/testing/tiny_gguf.h"
#include "runtime/llama/llama_package.h"

namespace velumi::llm {
namespace {

namespace fs = std::filesystem;

testing::LlamaTestRuntime& test_runtime() {
  static testing::LlamaTestRuntime* runtime = [] {
    auto result = testing::llama_test_runtime();
    if (!result) {
      ADD_FAILURE() << result.error().to_string();
      std::abort();
    }
    return *result;
  }();
  return *runtime;
}

// A tiny model written once per option set into the test's own folder.
class TinyModel {
 public:
  explicit TinyModel(const testing::TinyGgufOptions& options = {}) : vocab_(testing::tiny_vocab(options)) {
    path_ = dir_.path() / "tiny.gguf";
    auto written = testing::write_tiny_gguf(path_, options);
    EXPECT_TRUE(written) << written.error().to_string();
  }
  const fs::path& path() const { return path_; }
  const testing::TinyVocab& vocab() const { return vocab_; }

  LlamaModelHandle load() const {
    auto model = LlamaModelHandle::load_from_file(*test_runtime().backend, path_,
                                                  LlamaModelParams::defaults().with_n_gpu_layers(0));
    if (!model) {
      ADD_FAILURE() << model.error().message();
      std::abort();
    }
    return std::move(*model);
  }

 private:
  ScratchDir dir_;
  fs::path path_;
  testing::TinyVocab vocab_;
};

// The package's libraries as links in `root`/libs, some replaced or left out.
fs::path library_folder(const fs::path& root,
                        const std::map<std::string, std::optional<fs::path>>& replace = {}) {
  auto dir = testing::link_llama_libraries(root / "libs", replace);
  EXPECT_TRUE(dir) << dir.error().to_string();
  return dir ? *dir : fs::path();
}

fs::path npm_library(std::string_view file) { return runtime::llama::default_sources().npm_libraries / file; }

// Ends a child process at once with `code`: nothing of the libraries' own
// teardown runs, so only the checks decide the exit status.
[[noreturn]] void finish(int code) {
  if (code != 0) std::fprintf(stderr, "child check %d failed\n", code);
  std::fflush(stderr);
  std::_Exit(code);
}

std::string llama_file() {
  for (const auto& library : runtime::llama::libraries(runtime::llama::LlamaVariant::linux_cpu_x64))
    if (library.file.starts_with("libllama.")) return std::string(library.file);
  return {};
}

TEST(RuntimeLibraries, NameListsHoldEveryNameOfTheBuildOnce) {
  EXPECT_EQ(sys::ggml_base_names().size(), 17u);
  EXPECT_EQ(sys::ggml_names().size(), 3u);
  EXPECT_EQ(sys::llama_names().size(), 230u);
  EXPECT_EQ(sys::mtmd_names().size(), 52u);
  for (auto list : {sys::ggml_base_names(), sys::ggml_names(), sys::llama_names(), sys::mtmd_names()}) {
    std::set<std::string_view> unique(list.begin(), list.end());
    EXPECT_EQ(unique.size(), list.size());
  }
}

TEST(RuntimeLibraries, SameDirectoryAgainIsANoOpAndAnotherIsRefused) {
  auto& runtime = test_runtime();
  const fs::path dir = runtime::llama::runtime_dir(*runtime.runtime);
  ASSERT_TRUE(sys::runtime_libraries_initialized());
  EXPECT_EQ(sys::runtime_libraries().runtime_dir, fs::canonical(dir));
  EXPECT_TRUE(sys::init_runtime_libraries(*runtime.runtime));
  EXPECT_TRUE(sys::init_runtime_libraries(dir / ".." / dir.filename()));  // spelled differently

  ScratchDir other;
  auto refused = sys::init_runtime_libraries(other.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("velumi-llm is already initialized with `{}` and cannot be reinitialized with `{}`",
                        fs::canonical(dir).string(), fs::canonical(other.path()).string()));

  auto missing = sys::init_runtime_libraries(other.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("runtime directory `{}` does not exist; call `velumi_runtime::prepare()` first",
                        (other.path() / "absent").string()));
  EXPECT_TRUE(sys::runtime_libraries().mtmd()) << "setup.sh builds libmtmd";
  EXPECT_EQ(sys::runtime_libraries().llama.llama_vocab_n_tokens != nullptr, true);
}

TEST(RuntimeLibrariesDeathTest, AnyCallBeforeInitialisationEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(sys::runtime_libraries(), "velumi-llm runtime libraries are not initialized");
}

// A required library lacking a name fails the whole initialisation and binds nothing.
TEST(RuntimeLibrariesDeathTest, ALlamaLibraryLackingANameFailsAndLeavesNothingBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir root;
  const fs::path dir = library_folder(root.path(), {{llama_file(), npm_library("libggml-base.so")}});
  EXPECT_EXIT(
      {
        auto result = sys::init_runtime_libraries(dir);
        if (result) finish(2);
        if (result.error().message() != fmt::format("failed to bind `{}`", llama_file())) finish(3);
        if (sys::runtime_libraries_initialized()) finish(4);
        finish(0);
      },
      ::testing::ExitedWithCode(0), ".*");
}

// libmtmd missing, or lacking a name: text generation works, the
// vision-language side says it is not available.
TEST(RuntimeLibrariesDeathTest, WithoutAUsableMtmdTextGenerationStillWorks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TinyModel tiny;
  for (bool present : {false, true}) {
    ScratchDir root;
    const fs::path dir = present ? library_folder(root.path(), {{"libmtmd.so", npm_library("libggml.v0.9.0.so")}})
                                 : library_folder(root.path(), {{"libmtmd.so", std::nullopt}});
    EXPECT_EXIT(
        {
          if (!sys::init_runtime_libraries(dir)) finish(2);
          auto mtmd = sys::runtime_libraries().mtmd();
          if (mtmd || mtmd.error().message() != "the multimodal library (libmtmd) is not available") finish(3);
          // The missing library is named once in the chain, not once per layer.
          if (!present) {
            const std::string chain = mtmd.error().to_string();
            const auto first = chain.find("failed to load `");
            if (first == std::string::npos || chain.find("failed to load `", first + 1) != std::string::npos) finish(9);
          }
          auto backend = acquire_backend();
          if (!backend) finish(4);
          auto model = LlamaModel::load(tiny.path().string(), LocalModel::qwen3_5_0_8b, true, *backend, {1, 1});
          if (!model) finish(5);
          GenerationParams params = sampling_preset(LocalModel::qwen3_5_0_8b);
          params.max_tokens = 4;
          if (!model->generate("1. hello", params, Language::english, std::nullopt)) finish(6);
          auto vision = MtmdContext::init_from_file(tiny.path(), model->handle(), {});
          if (vision || vision.error().kind() != MtmdInitError::Kind::NotAvailable) finish(7);
          if (vision.error().message().find("libmtmd") == std::string::npos) finish(8);
          finish(0);
        },
        ::testing::ExitedWithCode(0), ".*")
        << (present ? "libmtmd lacking names" : "no libmtmd");
  }
}

// Two threads that both find nothing published: one record is published,
// the other is dropped (or finds the first already there), and the
// published libraries keep working after the loser released its references.
TEST(RuntimeLibrariesDeathTest, ConcurrentInitialisationsPublishOneRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir root;
  const fs::path dir = library_folder(root.path());
  EXPECT_EXIT(
      {
        if (sys::runtime_libraries_initialized()) finish(6);
        std::vector<Result<void>> results(4, Result<void>{});
        std::vector<std::thread> threads;
        for (auto& result : results) threads.emplace_back([&result, &dir] { result = sys::init_runtime_libraries(dir); });
        for (auto& thread : threads) thread.join();
        int ok = 0;
        for (const auto& result : results) {
          if (result) ++ok;
          else if (result.error().message() != "velumi-llm runtime libraries were initialized concurrently") finish(2);
        }
        if (ok == 0) finish(3);
        auto backend = acquire_backend();
        if (!backend) finish(4);
        if (sys::runtime_libraries().llama.llama_supports_gpu_offload()) finish(5);  // the CPU build
        finish(0);
      },
      ::testing::ExitedWithCode(0), ".*");
}

TEST(LlamaBackend, ASecondBackendIsRefusedWhileOneExists) {
  test_runtime();
  auto second = init_llama_backend();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), LlamaCppError::Kind::BackendAlreadyInitialized);
  EXPECT_EQ(second.error().debug(), "BackendAlreadyInitialized");
  auto shared = acquire_backend();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->get(), test_runtime().backend.get());
}

TEST(LlamaModelHandle, LoadsAndReadsMetadata) {
  test_runtime();
  TinyModel tiny;
  auto model = tiny.load();
  EXPECT_EQ(model.n_vocab(), tiny.vocab().size);
  EXPECT_EQ(model.token_bos(), tiny.vocab().bos);
  EXPECT_EQ(model.token_eos(), tiny.vocab().eos);
  EXPECT_TRUE(model.is_eog_token(tiny.vocab().eos));
  EXPECT_TRUE(model.is_eog_token(tiny.vocab().im_end));
  EXPECT_FALSE(model.is_eog_token(tiny.vocab().first_byte));

  auto arch = model.meta_val_str("general.architecture", 256);
  ASSERT_TRUE(arch);
  EXPECT_EQ(*arch, "llama");
  auto tmpl = model.meta_val_str("tokenizer.ggml.chat_template", 8);  // longer than the buffer: read again
  ASSERT_TRUE(tmpl);
  EXPECT_EQ(*tmpl, testing::kTinyChatTemplate);
  auto missing = model.meta_val_str("no.such.key", 256);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), MetaValError::Kind::NegativeReturn);
  EXPECT_EQ(missing.error().code(), -1);
  EXPECT_EQ(model.meta_val_str(std::string_view("a\0b", 3), 256).error().kind(), MetaValError::Kind::NullError);

  auto nul_path = LlamaModelHandle::load_from_file(*test_runtime().backend, std::string("a\0b", 3),
                                                   LlamaModelParams::defaults());
  ASSERT_FALSE(nul_path);
  EXPECT_EQ(nul_path.error().kind(), LlamaModelLoadError::Kind::NullError);
  auto absent = LlamaModelHandle::load_from_file(*test_runtime().backend, tiny.path().string() + ".absent",
                                                 LlamaModelParams::defaults());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), LlamaModelLoadError::Kind::NullResult);
}

TEST(LlamaModelHandle, TokenizesAndRendersTokenTexts) {
  test_runtime();
  TinyModel tiny;
  auto model = tiny.load();
  const auto& v = tiny.vocab();

  EXPECT_EQ(*model.tokenize("", AddBos::Never), std::vector<LlamaToken>{});
  EXPECT_EQ(*model.tokenize("", AddBos::Always), std::vector<LlamaToken>{v.bos});

  // Every byte is its own token here, far more than the first estimate of half a token per byte.
  const std::string text = "\xC3\xA9t\xC3\xA9 \xE3\x81\x82";
  auto tokens = model.tokenize(text, AddBos::Never);
  ASSERT_TRUE(tokens);
  EXPECT_GT(tokens->size(), std::max<std::size_t>(8, text.size() / 2));
  for (LlamaToken t : *tokens) EXPECT_TRUE(t >= v.first_byte && t < v.first_byte + 256) << t;

  auto special = model.tokenize("<|im_start|>user", AddBos::Never);
  ASSERT_TRUE(special);
  EXPECT_EQ(special->front(), v.im_start);
  EXPECT_EQ(model.tokenize(std::string("a\0b", 3), AddBos::Never).error().kind(), StringToTokenError::Kind::NulError);

  // Token texts: a control token longer than the first 8-byte buffer, bytes joined into characters.
  Utf8StreamDecoder decoder;
  EXPECT_EQ(*model.token_to_piece(v.im_start, decoder, true, std::nullopt), "<|im_start|>");
  auto short_buffer = model.token_to_piece_bytes(v.im_start, 8, true, std::nullopt);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error().kind(), TokenToStringError::Kind::InsufficientBufferSpace);
  EXPECT_EQ(short_buffer.error().code(), -12);
  std::string joined;
  for (LlamaToken t : *tokens) joined += *model.token_to_piece(t, decoder, true, std::nullopt);
  // SPM marks word starts with U+2581, which this vocabulary spells in byte tokens.
  EXPECT_EQ(joined, "\u2581\xC3\xA9t\xC3\xA9\u2581\xE3\x81\x82");
}

TEST(LlamaModelHandle, ATokenWithAnEmptyTextIsUnknownTokenType) {
  test_runtime();
  testing::TinyGgufOptions options;
  options.leading_tokens = {{"<unused0>", 5}};  // an unused token renders to nothing
  TinyModel tiny(options);
  auto model = tiny.load();
  Utf8StreamDecoder decoder;
  auto text = model.token_to_piece(0, decoder, true, std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), TokenToStringError::Kind::UnknownTokenType);
}

TEST(LlamaBatch, FillsToCapacityAndKeepsItsLogitsList) {
  test_runtime();
  TinyModel tiny;
  auto model = tiny.load();
  auto params = LlamaContextParams::defaults();
  params.raw.n_ctx = 16;
  params.raw.n_batch = 4;
  params.raw.n_ubatch = 4;
  params.raw.n_threads = params.raw.n_threads_batch = 1;
  auto context = model.new_context(*test_runtime().backend, params);
  ASSERT_TRUE(context);

  LlamaBatch batch(3, 1);
  const LlamaSeqId seq[] = {0};
  const LlamaToken b = tiny.vocab().first_byte;
  ASSERT_TRUE(batch.add(b, 0, seq, false));
  ASSERT_TRUE(batch.add(b + 1, 1, seq, false));
  ASSERT_TRUE(batch.add(b + 2, 2, seq, true));
  auto full = batch.add(b + 3, 3, seq, true);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "Insufficient Space of 3");
  EXPECT_EQ(batch.n_tokens(), 3);
  ASSERT_TRUE(context->decode(batch));
  EXPECT_EQ(context->initialized_logits(), std::vector<std::int32_t>{2});

  // Token count back to 0 with the list kept: an index without logits leaves the list, with logits it is listed again.
  batch.reset_token_count();
  ASSERT_TRUE(batch.add(b, 3, seq, false));
  ASSERT_TRUE(batch.add(b, 4, seq, false));
  ASSERT_TRUE(batch.add(b, 5, seq, true));
  EXPECT_EQ(batch.logits_positions(), (std::vector<std::int32_t>{2, 2}));
  batch.clear();
  EXPECT_TRUE(batch.logits_positions().empty());

  LlamaBatch empty(1, 1);
  auto nothing = context->decode(empty);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind(), DecodeError::Kind::NTokensZero);
}

}  // namespace
}  // namespace velumi::llm
