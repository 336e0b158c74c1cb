#pragma once
// The process-wide table of the llama.cpp runtime's function addresses.
// The libraries come from the llama.cpp runtime package directory
// (runtime/llama), loaded by name through the runtime library loader; every
// call into llama.cpp, ggml or mtmd goes through this table.
//
//   VELUMI_TRY(sys::init_runtime_libraries(*runtime));   // once; again with the same directory is a no-op
//   const auto& llama = sys::runtime_libraries().llama;
//   llama.llama_backend_init();
//
// ggml-base, ggml and llama are required: a missing library or name fails
// the initialisation. libmtmd is bound on its own and is optional: when it
// is missing or lacks a name, the record still publishes, `mtmd()` reports
// why, and only the vision-language side is unavailable.
//
// Every name of each library's list is resolved (a build lacking one is
// refused); the functions the program calls have typed members, the rest
// stay as addresses in `addresses`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/error/error.h"
#include "llm/sys/llama_abi.h"
#include "runtime/library/dynamic_library.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::llm::sys {

// Resolution order of each library's exported names.
std::span<const std::string_view> ggml_base_names();  // 17
std::span<const std::string_view> ggml_names();       // 3
std::span<const std::string_view> llama_names();      // 230
std::span<const std::string_view> mtmd_names();       // 52

// clang-format off
#define VELUMI_GGML_BASE_FUNCTIONS(X)                                                  \
  X(ggml_time_us, std::int64_t (*)())                                                  \
  X(ggml_log_set, void (*)(abi::ggml_log_callback, void*))

#define VELUMI_GGML_FUNCTIONS(X)                                                       \
  X(ggml_backend_dev_count, std::size_t (*)())                                         \
  X(ggml_backend_load_all_from_path, void (*)(const char*))

#define VELUMI_LLAMA_FUNCTIONS(X)                                                                          \
  X(llama_model_default_params, abi::llama_model_params (*)())                                             \
  X(llama_context_default_params, abi::llama_context_params (*)())                                         \
  X(llama_sampler_chain_default_params, abi::llama_sampler_chain_params (*)())                             \
  X(llama_backend_init, void (*)())                                                                        \
  X(llama_backend_free, void (*)())                                                                        \
  X(llama_load_model_from_file, abi::llama_model* (*)(const char*, abi::llama_model_params))               \
  X(llama_free_model, void (*)(abi::llama_model*))                                                         \
  X(llama_new_context_with_model, abi::llama_context* (*)(abi::llama_model*, abi::llama_context_params))   \
  X(llama_free, void (*)(abi::llama_context*))                                                             \
  X(llama_time_us, std::int64_t (*)())                                                                     \
  X(llama_supports_gpu_offload, bool (*)())                                                                \
  X(llama_n_ctx, std::uint32_t (*)(const abi::llama_context*))                                             \
  X(llama_get_memory, abi::llama_memory_t (*)(const abi::llama_context*))                                  \
  X(llama_model_get_vocab, const abi::llama_vocab* (*)(const abi::llama_model*))                           \
  X(llama_model_n_ctx_train, std::int32_t (*)(const abi::llama_model*))                                    \
  X(llama_vocab_n_tokens, std::int32_t (*)(const abi::llama_vocab*))                                       \
  X(llama_model_meta_val_str, std::int32_t (*)(const abi::llama_model*, const char*, char*, std::size_t))  \
  X(llama_model_chat_template, const char* (*)(const abi::llama_model*, const char*))                      \
  X(llama_model_has_encoder, bool (*)(const abi::llama_model*))                                            \
  X(llama_model_has_decoder, bool (*)(const abi::llama_model*))                                            \
  X(llama_model_decoder_start_token, abi::llama_token (*)(const abi::llama_model*))                        \
  X(llama_memory_clear, void (*)(abi::llama_memory_t, bool))                                               \
  X(llama_batch_get_one, abi::llama_batch (*)(abi::llama_token*, std::int32_t))                            \
  X(llama_batch_init, abi::llama_batch (*)(std::int32_t, std::int32_t, std::int32_t))                      \
  X(llama_batch_free, void (*)(abi::llama_batch))                                                          \
  X(llama_decode, std::int32_t (*)(abi::llama_context*, abi::llama_batch))                                 \
  X(llama_set_n_threads, void (*)(abi::llama_context*, std::int32_t, std::int32_t))                        \
  X(llama_n_threads, std::int32_t (*)(abi::llama_context*))                                                \
  X(llama_get_logits_ith, float* (*)(abi::llama_context*, std::int32_t))                                   \
  X(llama_vocab_get_text, const char* (*)(const abi::llama_vocab*, abi::llama_token))                      \
  X(llama_vocab_is_eog, bool (*)(const abi::llama_vocab*, abi::llama_token))                               \
  X(llama_vocab_bos, abi::llama_token (*)(const abi::llama_vocab*))                                        \
  X(llama_vocab_eos, abi::llama_token (*)(const abi::llama_vocab*))                                        \
  X(llama_token_is_eog, bool (*)(const abi::llama_vocab*, abi::llama_token))                               \
  X(llama_token_bos, abi::llama_token (*)(const abi::llama_vocab*))                                        \
  X(llama_token_eos, abi::llama_token (*)(const abi::llama_vocab*))                                        \
  X(llama_tokenize, std::int32_t (*)(const abi::llama_vocab*, const char*, std::int32_t, abi::llama_token*, \
                                     std::int32_t, bool, bool))                                            \
  X(llama_token_to_piece, std::int32_t (*)(const abi::llama_vocab*, abi::llama_token, char*, std::int32_t, \
                                           std::int32_t, bool))                                            \
  X(llama_detokenize, std::int32_t (*)(const abi::llama_vocab*, const abi::llama_token*, std::int32_t,     \
                                       char*, std::int32_t, bool, bool))                                   \
  X(llama_sampler_name, const char* (*)(const abi::llama_sampler*))                                        \
  X(llama_sampler_accept, void (*)(abi::llama_sampler*, abi::llama_token))                                 \
  X(llama_sampler_reset, void (*)(abi::llama_sampler*))                                                    \
  X(llama_sampler_free, void (*)(abi::llama_sampler*))                                                     \
  X(llama_sampler_chain_init, abi::llama_sampler* (*)(abi::llama_sampler_chain_params))                    \
  X(llama_sampler_chain_add, void (*)(abi::llama_sampler*, abi::llama_sampler*))                           \
  X(llama_sampler_chain_get, abi::llama_sampler* (*)(abi::llama_sampler*, std::int32_t))                   \
  X(llama_sampler_chain_n, int (*)(const abi::llama_sampler*))                                             \
  X(llama_sampler_init_greedy, abi::llama_sampler* (*)())                                                  \
  X(llama_sampler_init_dist, abi::llama_sampler* (*)(std::uint32_t))                                       \
  X(llama_sampler_init_top_k, abi::llama_sampler* (*)(std::int32_t))                                       \
  X(llama_sampler_init_top_p, abi::llama_sampler* (*)(float, std::size_t))                                 \
  X(llama_sampler_init_min_p, abi::llama_sampler* (*)(float, std::size_t))                                 \
  X(llama_sampler_init_temp, abi::llama_sampler* (*)(float))                                               \
  X(llama_sampler_init_penalties, abi::llama_sampler* (*)(std::int32_t, std::int32_t, float, float, float)) \
  X(llama_sampler_sample, abi::llama_token (*)(abi::llama_sampler*, abi::llama_context*, std::int32_t))    \
  X(llama_print_system_info, const char* (*)())                                                            \
  X(llama_log_set, void (*)(abi::ggml_log_callback, void*))

#define VELUMI_MTMD_FUNCTIONS(X)                                                                            \
  X(mtmd_default_marker, const char* (*)())                                                                 \
  X(mtmd_context_params_default, abi::mtmd_context_params (*)())                                            \
  X(mtmd_init_from_file, abi::mtmd_context* (*)(const char*, const abi::llama_model*,                       \
                                                abi::mtmd_context_params))                                  \
  X(mtmd_free, void (*)(abi::mtmd_context*))                                                                \
  X(mtmd_decode_use_non_causal, bool (*)(const abi::mtmd_context*, const abi::mtmd_input_chunk*))           \
  X(mtmd_decode_use_mrope, bool (*)(const abi::mtmd_context*))                                              \
  X(mtmd_support_vision, bool (*)(const abi::mtmd_context*))                                                \
  X(mtmd_bitmap_init, abi::mtmd_bitmap* (*)(std::uint32_t, std::uint32_t, const unsigned char*))            \
  X(mtmd_bitmap_free, void (*)(abi::mtmd_bitmap*))                                                          \
  X(mtmd_input_chunks_init, abi::mtmd_input_chunks* (*)())                                                  \
  X(mtmd_input_chunks_size, std::size_t (*)(const abi::mtmd_input_chunks*))                                 \
  X(mtmd_input_chunks_get, const abi::mtmd_input_chunk* (*)(const abi::mtmd_input_chunks*, std::size_t))    \
  X(mtmd_input_chunks_free, void (*)(abi::mtmd_input_chunks*))                                              \
  X(mtmd_input_chunk_get_type, std::int32_t (*)(const abi::mtmd_input_chunk*))                              \
  X(mtmd_input_chunk_get_tokens_text, const abi::llama_token* (*)(const abi::mtmd_input_chunk*,             \
                                                                  std::size_t*))                            \
  X(mtmd_input_chunk_get_n_tokens, std::size_t (*)(const abi::mtmd_input_chunk*))                           \
  X(mtmd_input_chunk_get_n_pos, abi::llama_pos (*)(const abi::mtmd_input_chunk*))                           \
  X(mtmd_input_chunk_free, void (*)(abi::mtmd_input_chunk*))                                                \
  X(mtmd_tokenize, std::int32_t (*)(const abi::mtmd_context*, abi::mtmd_input_chunks*,                      \
                                    const abi::mtmd_input_text*, const abi::mtmd_bitmap* const*,            \
                                    std::size_t))                                                           \
  X(mtmd_log_set, void (*)(abi::ggml_log_callback, void*))                                                  \
  X(mtmd_helper_log_set, void (*)(abi::ggml_log_callback, void*))                                           \
  X(mtmd_helper_get_n_tokens, std::size_t (*)(const abi::mtmd_input_chunks*))                               \
  X(mtmd_helper_get_n_pos, abi::llama_pos (*)(const abi::mtmd_input_chunks*))                               \
  X(mtmd_helper_eval_chunks, std::int32_t (*)(abi::mtmd_context*, abi::llama_context*,                      \
                                              const abi::mtmd_input_chunks*, abi::llama_pos,                \
                                              abi::llama_seq_id, std::int32_t, bool, abi::llama_pos*))
// clang-format on

#define VELUMI_LLM_TABLE_FIELD(name, type) std::type_identity_t<type> name = nullptr;

// One library and every address of its name list, in list order.
template <std::size_t N>
struct LibraryTable {
  runtime::DynamicLibrary library;
  std::array<void*, N> addresses{};
};

struct GgmlBaseTable : LibraryTable<17> {
  VELUMI_GGML_BASE_FUNCTIONS(VELUMI_LLM_TABLE_FIELD)
};
struct GgmlTable : LibraryTable<3> {
  VELUMI_GGML_FUNCTIONS(VELUMI_LLM_TABLE_FIELD)
};
struct LlamaTable : LibraryTable<230> {
  VELUMI_LLAMA_FUNCTIONS(VELUMI_LLM_TABLE_FIELD)
};
struct MtmdTable : LibraryTable<52> {
  VELUMI_MTMD_FUNCTIONS(VELUMI_LLM_TABLE_FIELD)
};

#undef VELUMI_LLM_TABLE_FIELD

// The loaded build; published once, never released while the process runs.
// Releasing a record (only a losing or failed initialisation does) drops
// the libraries in the order llama, ggml, ggml-base, mtmd.
struct RuntimeLibraries {
  RuntimeLibraries() = default;
  RuntimeLibraries(const RuntimeLibraries&) = delete;
  RuntimeLibraries& operator=(const RuntimeLibraries&) = delete;
  ~RuntimeLibraries();

  std::filesystem::path runtime_dir;  // canonical
  LlamaTable llama;
  GgmlTable ggml;
  GgmlBaseTable ggml_base;
  std::optional<MtmdTable> mtmd_table;
  // Why the mtmd table is absent (empty when it is bound).
  std::optional<Error> mtmd_error;

  // The mtmd table, or "the multimodal library (libmtmd) is not available"
  // over the reason it could not be bound.
  Result<const MtmdTable*> mtmd() const;
};

// Loads and binds the libraries of the runtime manager's llama.cpp
// directory (`runtime::llama::runtime_dir`) and publishes the record.
// Idempotent for the same directory; another directory once published is
// refused ("velumi-llm is already initialized with `{}` and cannot be
// reinitialized with `{}`").
Result<void> init_runtime_libraries(const runtime::RuntimeManager& runtime);
// The same for an explicit directory (tests, benchmarks).
Result<void> init_runtime_libraries(const std::filesystem::path& runtime_dir);

// The published record. Before a successful initialisation this is a
// programming error that ends the process.
const RuntimeLibraries& runtime_libraries();
// Whether a record is published (never ends the process).
bool runtime_libraries_initialized();

}  // namespace velumi::llm::sys
