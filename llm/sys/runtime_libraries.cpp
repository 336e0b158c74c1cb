/*
 * Loads the shared libraries of the runtime package, looks up the C functions they export by name,
 * and publishes the result as one process-wide record. Each library goes through the same two
 * steps: every name of its list is resolved into an address array by index, then those addresses
 * are cast into typed function pointers. The ggml and llama libraries are required, while a
 * failure of the multimodal one is stored and reported when it is asked for. The record is built
 * privately and becomes visible through a single atomic pointer, so readers take no lock.
 * Initialization must succeed before the accessor is called, which otherwise ends the process.
 */
#include "llm/sys/runtime_libraries.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "runtime/library/runtime_library_loading.h"
#include "runtime/llama/llama_package.h"

namespace velumi::llm::sys {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuntimeLibrariesLog = "velumi_llm::sys";

// clang-format off
constexpr std::string_view kGgmlBaseNames[] = {
    "ggml_time_us", "ggml_log_set", "gguf_init_from_file", "gguf_free", "gguf_get_n_kv", "gguf_find_key",
    "gguf_get_key", "gguf_get_kv_type", "gguf_get_val_u32", "gguf_get_val_i32", "gguf_get_val_u64",
    "gguf_get_val_str", "gguf_get_n_tensors", "ggml_backend_dev_get_props", "ggml_backend_dev_backend_reg",
    "ggml_backend_reg_name", "ggml_backend_cpu_buffer_type",
};
// The position of a name is also its slot in the table's address array. Adding or removing a name
// in any of these lists means changing the matching count in the static_assert below.
constexpr std::string_view kGgmlNames[] = {
    "ggml_backend_dev_count", "ggml_backend_dev_get", "ggml_backend_load_all_from_path",
};
// Every name here must resolve, even one nothing calls: a single missing symbol makes
// initialization fail.
constexpr std::string_view kLlamaNames[] = {
    "llama_flash_attn_type_name", "llama_model_default_params", "llama_context_default_params",
    "llama_sampler_chain_default_params", "llama_model_quantize_default_params", "llama_backend_init",
    "llama_backend_free", "llama_numa_init", "llama_attach_threadpool", "llama_detach_threadpool",
    "llama_model_init_from_user", "llama_load_model_from_file", "llama_model_load_from_file",
    "llama_model_load_from_splits", "llama_model_save_to_file", "llama_free_model", "llama_model_free",
    "llama_init_from_model", "llama_new_context_with_model", "llama_free", "llama_time_us", "llama_max_devices",
    "llama_max_parallel_sequences", "llama_max_tensor_buft_overrides", "llama_supports_mmap",
    "llama_supports_mlock", "llama_supports_gpu_offload", "llama_supports_rpc", "llama_n_ctx",
    "llama_n_ctx_seq", "llama_n_batch", "llama_n_ubatch", "llama_n_seq_max", "llama_n_ctx_train",
    "llama_n_embd", "llama_n_layer", "llama_n_head", "llama_n_vocab", "llama_get_model", "llama_get_memory",
    "llama_pooling_type", "llama_model_get_vocab", "llama_model_rope_type", "llama_model_n_ctx_train",
    "llama_model_n_embd", "llama_model_n_embd_inp", "llama_model_n_embd_out", "llama_model_n_layer",
    "llama_model_n_head", "llama_model_n_head_kv", "llama_model_n_swa", "llama_model_rope_freq_scale_train",
    "llama_model_n_cls_out", "llama_model_cls_label", "llama_vocab_type", "llama_vocab_n_tokens",
    "llama_model_meta_val_str", "llama_model_meta_count", "llama_model_meta_key_str",
    "llama_model_meta_key_by_index", "llama_model_meta_val_str_by_index", "llama_model_desc",
    "llama_model_size", "llama_model_chat_template", "llama_model_n_params", "llama_model_has_encoder",
    "llama_model_has_decoder", "llama_model_decoder_start_token", "llama_model_is_recurrent",
    "llama_model_is_hybrid", "llama_model_is_diffusion", "llama_model_quantize", "llama_adapter_lora_init",
    "llama_adapter_meta_val_str", "llama_adapter_meta_count", "llama_adapter_meta_key_by_index",
    "llama_adapter_meta_val_str_by_index", "llama_adapter_lora_free",
    "llama_adapter_get_alora_n_invocation_tokens", "llama_adapter_get_alora_invocation_tokens",
    "llama_set_adapters_lora", "llama_set_adapter_cvec", "llama_memory_clear", "llama_memory_seq_rm",
    "llama_memory_seq_cp", "llama_memory_seq_keep", "llama_memory_seq_add", "llama_memory_seq_div",
    "llama_memory_seq_pos_min", "llama_memory_seq_pos_max", "llama_memory_can_shift", "llama_state_get_size",
    "llama_get_state_size", "llama_state_get_data", "llama_copy_state_data", "llama_state_set_data",
    "llama_set_state_data", "llama_state_load_file", "llama_load_session_file", "llama_state_save_file",
    "llama_save_session_file", "llama_state_seq_get_size", "llama_state_seq_get_data",
    "llama_state_seq_set_data", "llama_state_seq_save_file", "llama_state_seq_load_file",
    "llama_state_seq_get_size_ext", "llama_state_seq_get_data_ext", "llama_state_seq_set_data_ext",
    "llama_batch_get_one", "llama_batch_init", "llama_batch_free", "llama_encode", "llama_decode",
    "llama_set_n_threads", "llama_n_threads", "llama_n_threads_batch", "llama_set_embeddings",
    "llama_set_causal_attn", "llama_set_warmup", "llama_set_abort_callback", "llama_synchronize",
    "llama_get_logits", "llama_get_logits_ith", "llama_get_embeddings", "llama_get_embeddings_ith",
    "llama_get_embeddings_seq", "llama_get_sampled_token_ith", "llama_get_sampled_probs_ith",
    "llama_get_sampled_probs_count_ith", "llama_get_sampled_logits_ith", "llama_get_sampled_logits_count_ith",
    "llama_get_sampled_candidates_ith", "llama_get_sampled_candidates_count_ith", "llama_vocab_get_text",
    "llama_vocab_get_score", "llama_vocab_get_attr", "llama_vocab_is_eog", "llama_vocab_is_control",
    "llama_vocab_bos", "llama_vocab_eos", "llama_vocab_eot", "llama_vocab_sep", "llama_vocab_nl",
    "llama_vocab_pad", "llama_vocab_mask", "llama_vocab_get_add_bos", "llama_vocab_get_add_eos",
    "llama_vocab_get_add_sep", "llama_vocab_fim_pre", "llama_vocab_fim_suf", "llama_vocab_fim_mid",
    "llama_vocab_fim_pad", "llama_vocab_fim_rep", "llama_vocab_fim_sep", "llama_token_get_text",
    "llama_token_get_score", "llama_token_get_attr", "llama_token_is_eog", "llama_token_is_control",
    "llama_token_bos", "llama_token_eos", "llama_token_eot", "llama_token_cls", "llama_token_sep",
    "llama_token_nl", "llama_token_pad", "llama_add_bos_token", "llama_add_eos_token", "llama_token_fim_pre",
    "llama_token_fim_suf", "llama_token_fim_mid", "llama_token_fim_pad", "llama_token_fim_rep",
    "llama_token_fim_sep", "llama_vocab_cls", "llama_tokenize", "llama_token_to_piece", "llama_detokenize",
    "llama_chat_apply_template", "llama_chat_builtin_templates", "llama_set_sampler", "llama_sampler_init",
    "llama_sampler_name", "llama_sampler_accept", "llama_sampler_apply", "llama_sampler_reset",
    "llama_sampler_clone", "llama_sampler_free", "llama_sampler_chain_init", "llama_sampler_chain_add",
    "llama_sampler_chain_get", "llama_sampler_chain_n", "llama_sampler_chain_remove",
    "llama_sampler_init_greedy", "llama_sampler_init_dist", "llama_sampler_init_top_k",
    "llama_sampler_init_top_p", "llama_sampler_init_min_p", "llama_sampler_init_typical",
    "llama_sampler_init_temp", "llama_sampler_init_temp_ext", "llama_sampler_init_xtc",
    "llama_sampler_init_top_n_sigma", "llama_sampler_init_mirostat", "llama_sampler_init_mirostat_v2",
    "llama_sampler_init_grammar", "llama_sampler_init_grammar_lazy", "llama_sampler_init_grammar_lazy_patterns",
    "llama_sampler_init_penalties", "llama_sampler_init_dry", "llama_sampler_init_adaptive_p",
    "llama_sampler_init_logit_bias", "llama_sampler_init_infill", "llama_sampler_get_seed",
    "llama_sampler_sample", "llama_split_path", "llama_split_prefix", "llama_print_system_info",
    "llama_log_get", "llama_log_set", "llama_perf_context", "llama_perf_context_print",
    "llama_perf_context_reset", "llama_perf_sampler", "llama_perf_sampler_print", "llama_perf_sampler_reset",
    "llama_opt_param_filter_all", "llama_opt_init", "llama_opt_epoch",
};
// A symbol missing from this list's library costs only multimodal support, since its bind error is
// kept instead of returned.
constexpr std::string_view kMtmdNames[] = {
    "mtmd_default_marker", "mtmd_context_params_default", "mtmd_init_from_file", "mtmd_free",
    "mtmd_decode_use_non_causal", "mtmd_decode_use_mrope", "mtmd_support_vision", "mtmd_support_audio",
    "mtmd_get_audio_sample_rate", "mtmd_bitmap_init", "mtmd_bitmap_init_from_audio", "mtmd_bitmap_get_nx",
    "mtmd_bitmap_get_ny", "mtmd_bitmap_get_data", "mtmd_bitmap_get_n_bytes", "mtmd_bitmap_is_audio",
    "mtmd_bitmap_free", "mtmd_bitmap_get_id", "mtmd_bitmap_set_id", "mtmd_input_chunks_init",
    "mtmd_input_chunks_size", "mtmd_input_chunks_get", "mtmd_input_chunks_free", "mtmd_input_chunk_get_type",
    "mtmd_input_chunk_get_tokens_text", "mtmd_input_chunk_get_tokens_image", "mtmd_input_chunk_get_n_tokens",
    "mtmd_input_chunk_get_id", "mtmd_input_chunk_get_n_pos", "mtmd_input_chunk_copy", "mtmd_input_chunk_free",
    "mtmd_image_tokens_get_n_tokens", "mtmd_image_tokens_get_id", "mtmd_image_tokens_get_n_pos",
    "mtmd_image_tokens_get_nx", "mtmd_image_tokens_get_ny", "mtmd_image_tokens_get_decoder_pos",
    "mtmd_tokenize", "mtmd_encode", "mtmd_encode_chunk", "mtmd_get_output_embd", "mtmd_log_set",
    "mtmd_test_create_input_chunks", "mtmd_helper_log_set", "mtmd_helper_bitmap_init_from_file",
    "mtmd_helper_bitmap_init_from_buf", "mtmd_helper_get_n_tokens", "mtmd_helper_get_n_pos",
    "mtmd_helper_image_get_decoder_pos", "mtmd_helper_eval_chunks", "mtmd_helper_eval_chunk_single",
    "mtmd_helper_decode_image_chunk",
};
// clang-format on

static_assert(std::size(kGgmlBaseNames) == 17 && std::size(kGgmlNames) == 3 && std::size(kLlamaNames) == 230 &&
              std::size(kMtmdNames) == 52);

// Null until one record is complete, then set once and never reset or replaced. That is what lets
// references from `runtime_libraries` stay valid for the rest of the process.
std::atomic<RuntimeLibraries*> g_published{nullptr};

// Installed as the log callback; ignoring the text is what silences the libraries, so nothing here
// may depend on their messages.
void drop_native_log(int, const char*, void*) {}
// Publishing blocks while another thread publishes.
std::mutex g_publish_mutex;

// The library of the runtime package whose file name starts with `prefix`
// ("libllama." → "libllama.v0.9.0.so").
std::string package_library(std::string_view prefix) {
  // The first match wins, so callers end the prefix with a dot: "libggml." does not match a file
  // starting with "libggml-base.".
  for (const auto& library : runtime::llama::libraries(runtime::llama::LlamaVariant::linux_cpu_x64))
    if (library.file.starts_with(prefix)) return std::string(library.file);
  // With no match in the package list, the plain name is tried: "libllama." gives "libllama.so".
  return std::string(prefix) + "so";
}

// Turns a function name into its address through its position in `names`, so `names` must be the
// same list the table was bound with. Another list would give the address of a different function
// without an error.
template <std::size_t N>
void* address_of(const LibraryTable<N>& table, std::span<const std::string_view> names, std::string_view name) {
  auto it = std::find(names.begin(), names.end(), name);
  // A name used by a function macro but absent from the list is a programming error, not a runtime
  // condition, hence the abort instead of a Result. The opposite case, a listed name that no macro
  // uses, goes unnoticed here.
  if (it == names.end()) {
    // A string_view need not end in a null byte, so the length is passed as the precision.
    std::fprintf(stderr, "velumi-llm binds `%.*s`, which is in no name list\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  // For example, "ggml_backend_dev_get" is the second entry of kGgmlNames, so the distance is 1
  // and addresses[1] is returned.
  return table.addresses[static_cast<std::size_t>(it - names.begin())];
}

// Loads `file` by name and resolves every name of its list, in order.
template <class Table>
Result<Table> bind_table(const std::string& file, std::span<const std::string_view> names) {
  auto library = runtime::load_library_checked(file);
  if (!library) return fail(std::move(library.error()));  // it names the file already
  Table table;
  // Slot i receives the address of names[i], the pairing `address_of` relies on. The table's array
  // must have at least names.size() slots.
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto address = library->symbol_address(names[i]);
    // The first missing symbol ends the binding; the partly filled table is dropped and never
    // reaches a caller.
    if (!address) return fail(Error("failed to bind `{}`", file).caused_by(address.error()));
    table.addresses[i] = *address;
  }
  // Moved only after the loop, which still looks symbols up through `library`. The table keeps the
  // library with the addresses because they are usable only while it stays loaded.
  table.library = std::move(*library);
  return table;
}

// Uses the variables `table` and `names` of the function it expands in, so every `assign` overload
// must keep those parameter names. The cast trusts the type given in the function list: a
// signature that differs from the library's is caught neither by the compiler nor at bind time.
#define VELUMI_LLM_ASSIGN(name, type) table.name = reinterpret_cast<type>(address_of(table, names, #name));

void assign(GgmlBaseTable& table, std::span<const std::string_view> names) {
  VELUMI_GGML_BASE_FUNCTIONS(VELUMI_LLM_ASSIGN)
}
void assign(GgmlTable& table, std::span<const std::string_view> names) { VELUMI_GGML_FUNCTIONS(VELUMI_LLM_ASSIGN) }
void assign(LlamaTable& table, std::span<const std::string_view> names) { VELUMI_LLAMA_FUNCTIONS(VELUMI_LLM_ASSIGN) }
void assign(MtmdTable& table, std::span<const std::string_view> names) { VELUMI_MTMD_FUNCTIONS(VELUMI_LLM_ASSIGN) }

#undef VELUMI_LLM_ASSIGN

// A missing library or symbol comes back as an error from the first step. The second step cannot
// return one: it aborts if the function macros and the name list disagree.
template <class Table>
Result<Table> bind_library(const std::string& file, std::span<const std::string_view> names) {
  auto table = VELUMI_TRY_VALUE(bind_table<Table>(file, names));
  assign(table, names);
  return table;
}

}  // namespace

// These four spans view constant arrays with static storage, so they stay valid for the whole
// process and can be read before initialization.
std::span<const std::string_view> ggml_base_names() { return kGgmlBaseNames; }
std::span<const std::string_view> ggml_names() { return kGgmlNames; }
std::span<const std::string_view> llama_names() { return kLlamaNames; }
std::span<const std::string_view> mtmd_names() { return kMtmdNames; }

// Fixes the release order by hand instead of leaving it to the order of the members: llama goes
// before the ggml libraries it uses, and ggml before ggml-base. In this code it runs for a record
// that was not published, since a published one is never deleted.
RuntimeLibraries::~RuntimeLibraries() {
  llama.library = {};
  ggml.library = {};
  ggml_base.library = {};
  mtmd_table.reset();
}

// The pointer refers into this record and lives as long as it does.
Result<const MtmdTable*> RuntimeLibraries::mtmd() const {
  if (mtmd_table) return &*mtmd_table;
  Error error("the multimodal library (libmtmd) is not available");
  // The stored error is copied as the cause, so each later call can report the same reason.
  if (mtmd_error) return fail(std::move(error).caused_by(*mtmd_error));
  return fail(std::move(error));
}

Result<void> init_runtime_libraries(const runtime::RuntimeManager& runtime) {
  return init_runtime_libraries(runtime::llama::runtime_dir(runtime));
}

// Repeating the call with the same directory succeeds without loading anything; another directory
// is refused once a record is published. Errors before the publishing step leave `g_published` as
// it was, so a later call can try again.
Result<void> init_runtime_libraries(const fs::path& runtime_dir) {
  std::error_code ec;
  // A failed check, such as a denied permission, is reported like a missing directory.
  if (!fs::exists(runtime_dir, ec) || ec)
    return fail("runtime directory `{}` does not exist; call `velumi_runtime::prepare()` first",
                runtime_dir.string());
  // Resolves symbolic links and relative parts, so that two spellings of one directory, such as
  // "/opt/rt" and "/opt/x/../rt", compare equal below.
  const fs::path canonical = fs::canonical(runtime_dir, ec);
  if (ec) return fail(Error("failed to canonicalize `{}`", runtime_dir.string()).caused_by(ec.message()));

  // The acquire load pairs with the exchange at the end: whoever sees the pointer also sees the
  // filled record.
  if (const RuntimeLibraries* published = g_published.load(std::memory_order_acquire)) {
    if (published->runtime_dir == canonical) return {};
    return fail("velumi-llm is already initialized with `{}` and cannot be reinitialized with `{}`",
                published->runtime_dir.string(), canonical.string());
  }

  // Bare names are found in the runtime library directories; the package's
  // preparation has added this one already, tests and benchmarks may not have.
  VELUMI_TRY(runtime::add_runtime_dll_directory(canonical));

  const std::string ggml_base_file = package_library("libggml-base.");
  const std::string ggml_file = package_library("libggml.");
  const std::string llama_file = package_library("libllama.");
  const std::string mtmd_file = package_library("libmtmd.");

  // Dependencies come first: ggml builds on ggml-base, and llama on both. An error in any of these
  // three returns at once.
  auto ggml_base = VELUMI_TRY_VALUE(bind_library<GgmlBaseTable>(ggml_base_file, kGgmlBaseNames));
  auto ggml = VELUMI_TRY_VALUE(bind_library<GgmlTable>(ggml_file, kGgmlNames));
  auto llama = VELUMI_TRY_VALUE(bind_library<LlamaTable>(llama_file, kLlamaNames));
  // Kept as a Result instead of being unwrapped, so that a failure here does not end
  // initialization.
  auto mtmd = bind_library<MtmdTable>(mtmd_file, kMtmdNames);

  auto record = std::make_unique<RuntimeLibraries>();
  record->runtime_dir = canonical;
  record->llama = std::move(llama);
  record->ggml = std::move(ggml);
  record->ggml_base = std::move(ggml_base);
  // Exactly one of `mtmd_table` and `mtmd_error` is set, which is how `mtmd()` tells the two
  // outcomes apart.
  if (mtmd) {
    record->mtmd_table = std::move(*mtmd);
  } else {
    record->mtmd_error = mtmd.error();
    log::warn(kRuntimeLibrariesLog, "the multimodal library is not available; local text generation still works",
              {{"error", mtmd.error().to_string()}});
  }

  const std::string dir_text = canonical.string();
  if (!is_valid_utf8(dir_text)) return fail("runtime directory is not valid UTF-8");
  // The path is passed on as a C string, which ends at its first null byte; a path with one inside
  // would be read cut short.
  if (dir_text.find('\0') != std::string::npos)
    return fail(Error("runtime directory contains an interior null byte")
                    .caused_by(fmt::format("nul byte found in provided data at position: {}", dir_text.find('\0'))));
  // Quiet before the backends load: llama.cpp's logger (which is also
  // ggml's) would otherwise print every backend it registers.
  record->llama.llama_log_set(drop_native_log, nullptr);
  // Looks in the directory for ggml's loadable backends. It runs before publishing, so no reader
  // gets the tables while the backends are still missing.
  record->ggml.ggml_backend_load_all_from_path(dir_text.c_str());

  std::lock_guard lock(g_publish_mutex);
  RuntimeLibraries* expected = nullptr;
  // Two threads can both pass the earlier check and bind everything, but only one finds the
  // pointer still null. The other gets this error even for the same directory, and its record is
  // destroyed; calling again then succeeds if the directories match. The strong form matters
  // because a weak exchange may fail with no rival.
  if (!g_published.compare_exchange_strong(expected, record.get(), std::memory_order_acq_rel))
    return fail("velumi-llm runtime libraries were initialized concurrently");
  // The global pointer now refers to the record, so the unique_ptr must give it up or it would
  // delete it on return.
  record.release();  // lives for the rest of the process
  return {};
}

// Callers need not handle an error: using the libraries too early is a programming error and
// aborts with a message. Code that may run before initialization should ask
// `runtime_libraries_initialized` first.
const RuntimeLibraries& runtime_libraries() {
  const RuntimeLibraries* published = g_published.load(std::memory_order_acquire);
  if (!published) {
    std::fputs(
        "velumi-llm runtime libraries are not initialized; call `velumi_runtime::prepare()` first\n", stderr);
    std::abort();
  }
  return *published;
}

bool runtime_libraries_initialized() { return g_published.load(std::memory_order_acquire) != nullptr; }

}  // namespace velumi::llm::sys
