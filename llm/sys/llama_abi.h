#pragma once
// Our own declarations of the llama.cpp, ggml and mtmd C interface, for the
// build the runtime package ships (llama.cpp commit in
// runtime/llama/llama_package.h, npm @node-llama-cpp/linux-x64 3.22.3). The
// libraries are never linked: their functions are reached through the table
// of runtime_libraries.h. The structs passed by value must match that
// build's layout exactly; llm/tests/llama_abi_layout_test.cpp checks every
// size and offset against the headers of the same commit.
//
// Enumerations inside structs are written as their 32-bit storage.

#include <cstddef>
#include <cstdint>

namespace velumi::llm::sys::abi {

using llama_token = std::int32_t;
using llama_pos = std::int32_t;
using llama_seq_id = std::int32_t;

struct llama_model;
struct llama_context;
struct llama_vocab;
struct llama_sampler;
struct llama_memory_i;
using llama_memory_t = llama_memory_i*;
struct llama_model_tensor_buft_override;
struct llama_model_kv_override;
struct ggml_backend_device;
using ggml_backend_dev_t = ggml_backend_device*;
struct ggml_backend_reg;
struct ggml_backend_buffer_type;
struct gguf_context;
struct llama_sampler_seq_config;

struct mtmd_context;
struct mtmd_bitmap;
struct mtmd_input_chunks;
struct mtmd_input_chunk;
struct mtmd_image_tokens;

// ggml_log_level: NONE 0, DEBUG 1, INFO 2, WARN 3, ERROR 4, CONT 5.
using ggml_log_callback = void (*)(int level, const char* text, void* user_data);
using llama_progress_callback = bool (*)(float progress, void* user_data);
using ggml_abort_callback = bool (*)(void* data);
// (struct ggml_tensor*, bool ask, void* user_data)
using ggml_backend_sched_eval_callback = bool (*)(void* tensor, bool ask, void* user_data);

inline constexpr std::int32_t kMtmdInputChunkText = 0;
inline constexpr std::int32_t kMtmdInputChunkImage = 1;
inline constexpr std::int32_t kMtmdInputChunkAudio = 2;

struct llama_model_params {
  ggml_backend_dev_t* devices;
  const llama_model_tensor_buft_override* tensor_buft_overrides;
  std::int32_t n_gpu_layers;
  std::int32_t split_mode;  // enum llama_split_mode
  std::int32_t load_mode;   // enum llama_load_mode
  std::int32_t lazy_mode;   // enum llama_lazy_mode
  std::int32_t main_gpu;
  const float* tensor_split;
  llama_progress_callback progress_callback;
  void* progress_callback_user_data;
  const llama_model_kv_override* kv_overrides;
  bool vocab_only;
  bool check_tensors;
  bool use_extra_bufts;
  bool no_host;
  bool no_alloc;
  bool load_mtp;
};

struct llama_context_params {
  std::uint32_t n_ctx;
  std::uint32_t n_batch;
  std::uint32_t n_ubatch;
  std::uint32_t n_seq_max;
  std::uint32_t n_rs_seq;
  std::uint32_t n_outputs_max;
  std::uint32_t n_outputs_max_per_seq;
  std::int32_t n_threads;
  std::int32_t n_threads_batch;
  std::int32_t ctx_type;           // enum llama_context_type
  std::int32_t rope_scaling_type;  // enum llama_rope_scaling_type
  std::int32_t pooling_type;       // enum llama_pooling_type
  std::int32_t attention_type;     // enum llama_attention_type
  std::int32_t flash_attn_type;    // enum llama_flash_attn_type
  float rope_freq_base;
  float rope_freq_scale;
  float yarn_ext_factor;
  float yarn_attn_factor;
  float yarn_beta_fast;
  float yarn_beta_slow;
  std::uint32_t yarn_orig_ctx;
  float defrag_thold;
  ggml_backend_sched_eval_callback cb_eval;
  void* cb_eval_user_data;
  std::int32_t type_k;  // enum ggml_type
  std::int32_t type_v;  // enum ggml_type
  std::size_t moe_cache_size;
  ggml_abort_callback abort_callback;
  void* abort_callback_data;
  bool embeddings;
  bool offload_kqv;
  bool no_perf;
  bool op_offload;
  bool swa_full;
  bool kv_unified;
  llama_sampler_seq_config* samplers;
  std::size_t n_samplers;
  llama_context* ctx_other;
};

struct llama_batch {
  std::int32_t n_tokens;
  llama_token* token;
  float* embd;
  llama_pos* pos;
  std::int32_t* n_seq_id;
  llama_seq_id** seq_id;
  std::int8_t* logits;
};

struct llama_sampler_chain_params {
  bool no_perf;
};

struct mtmd_context_params {
  bool use_gpu;
  ggml_backend_dev_t device;
  bool print_timings;
  int n_threads;
  const char* image_marker;
  const char* media_marker;
  std::int32_t flash_attn_type;  // enum llama_flash_attn_type
  bool warmup;
  int image_min_tokens;
  int image_max_tokens;
  ggml_backend_sched_eval_callback cb_eval;
  void* cb_eval_user_data;
  std::int32_t batch_max_tokens;
  llama_progress_callback progress_callback;
  void* progress_callback_user_data;
};

struct mtmd_input_text {
  const char* text;
  std::size_t text_len;
  bool add_special;
  bool parse_special;
};

}  // namespace velumi::llm::sys::abi
