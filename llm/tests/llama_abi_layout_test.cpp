// Our declarations of the structs passed by value to llama.cpp and mtmd
// against the headers of the commit the runtime package ships (extracted
// from the npm package's git bundle at configure time): same size,
// alignment and offset of every field, so that a version bump cannot
// silently break the calls.
#include <gtest/gtest.h>

#include <cstddef>

#include "base/tests/missing_environment.h"
#include "llm/sys/llama_abi.h"
#include "runtime/llama/llama_package.h"

#ifdef VELUMI_LLAMA_HEADERS_COMMIT
#include "llama.h"
#include "mtmd.h"
#endif

namespace velumi::llm {
namespace {

#ifdef VELUMI_LLAMA_HEADERS_COMMIT

// One field measured in two layouts: "theirs" comes from the llama.cpp or mtmd header, "ours" from
// the struct of the same name in sys::abi. VELUMI_FIELD fills a row by position, both offsets
// first and then both sizes, and expect_struct compares them pairwise. All four numbers have the
// same type, so reordering these members without the macro would still compile and would compare
// the wrong pairs.
struct FieldRow {
  const char* field;
  std::size_t theirs;
  std::size_t ours;
  std::size_t their_size;
  std::size_t our_size;
};

// The leading :: picks the global struct of the header, while sys::abi::T picks our mirror. Both
// sides use the same field name, so a field renamed or dropped on one side stops the build instead
// of failing at run time. The label is joined from literals, as in "llama_batch.pos", so the row
// can keep a plain pointer to it.
#define VELUMI_FIELD(T, f)                                                                                     \
  FieldRow {                                                                                                   \
    #T "." #f, offsetof(::T, f), offsetof(sys::abi::T, f), sizeof(::T::f), sizeof(sys::abi::T::f)            \
  }

// EXPECT rather than ASSERT lets one run list every field that moved. Size and alignment alone are
// not enough: two neighbouring fields of the same type can change places without altering either,
// and only the offsets looked up by name show it. A field added to a struct in sys::abi needs its
// own row, because a small one may fit into padding and leave the total size as it was.
void expect_struct(const char* name, std::size_t their_size, std::size_t our_size, std::size_t their_align,
                   std::size_t our_align, std::initializer_list<FieldRow> fields) {
  EXPECT_EQ(our_size, their_size) << name << " size";
  EXPECT_EQ(our_align, their_align) << name << " alignment";
  for (const FieldRow& row : fields) {
    EXPECT_EQ(row.ours, row.theirs) << row.field << " offset";
    EXPECT_EQ(row.our_size, row.their_size) << row.field << " size";
  }
}

// Takes both sizes and alignments from the one name T and wraps the VELUMI_FIELD rows in braces,
// which makes them the initializer_list. The rows are temporaries that last until the call
// returns, long enough for the loop in expect_struct.
#define VELUMI_STRUCT(T, ...) \
  expect_struct(#T, sizeof(::T), sizeof(sys::abi::T), alignof(::T), alignof(sys::abi::T), {__VA_ARGS__})

// Compares only constants known at compile time, so no model is loaded and no llama.cpp function
// is called. The #else branch defines a test of the same name, so exactly one of the two exists in
// a build.
TEST(LlamaAbi, StructsPassedByValueMatchTheShippedHeaders) {
  // Matching layouts prove nothing about the shipped libraries if the headers belong to another
  // commit, so this comes first. The string_view makes the comparison go by characters and not by
  // address. A mismatch does not end the test, and the layout differences below are still
  // reported.
  EXPECT_EQ(std::string_view(VELUMI_LLAMA_HEADERS_COMMIT), runtime::llama::kLlamaCppCommit)
      << "the headers come from another commit than the runtime package's";

  // Flags such as vocab_only and check_tensors are one-byte bools in llama.h, packed next to each
  // other. One more or one less among them moves the later flags by a single byte, and padding at
  // the end of the struct can hide that from the size check.
  VELUMI_STRUCT(llama_model_params, VELUMI_FIELD(llama_model_params, devices),
                VELUMI_FIELD(llama_model_params, tensor_buft_overrides), VELUMI_FIELD(llama_model_params, n_gpu_layers),
                VELUMI_FIELD(llama_model_params, split_mode), VELUMI_FIELD(llama_model_params, load_mode),
                VELUMI_FIELD(llama_model_params, lazy_mode), VELUMI_FIELD(llama_model_params, main_gpu),
                VELUMI_FIELD(llama_model_params, tensor_split), VELUMI_FIELD(llama_model_params, progress_callback),
                VELUMI_FIELD(llama_model_params, progress_callback_user_data),
                VELUMI_FIELD(llama_model_params, kv_overrides), VELUMI_FIELD(llama_model_params, vocab_only),
                VELUMI_FIELD(llama_model_params, check_tensors), VELUMI_FIELD(llama_model_params, use_extra_bufts),
                VELUMI_FIELD(llama_model_params, no_host), VELUMI_FIELD(llama_model_params, no_alloc),
                VELUMI_FIELD(llama_model_params, load_mtp));

  // Many neighbours here are four bytes wide, counts, enumerations and floats alike, so a wrong
  // order would still give plausible values to the callee. A new 32-bit count ahead of n_threads
  // would move n_threads and the four-byte fields after it by 4.
  VELUMI_STRUCT(
      llama_context_params, VELUMI_FIELD(llama_context_params, n_ctx), VELUMI_FIELD(llama_context_params, n_batch),
      VELUMI_FIELD(llama_context_params, n_ubatch), VELUMI_FIELD(llama_context_params, n_seq_max),
      VELUMI_FIELD(llama_context_params, n_rs_seq), VELUMI_FIELD(llama_context_params, n_outputs_max),
      VELUMI_FIELD(llama_context_params, n_outputs_max_per_seq), VELUMI_FIELD(llama_context_params, n_threads),
      VELUMI_FIELD(llama_context_params, n_threads_batch), VELUMI_FIELD(llama_context_params, ctx_type),
      VELUMI_FIELD(llama_context_params, rope_scaling_type), VELUMI_FIELD(llama_context_params, pooling_type),
      VELUMI_FIELD(llama_context_params, attention_type), VELUMI_FIELD(llama_context_params, flash_attn_type),
      VELUMI_FIELD(llama_context_params, rope_freq_base), VELUMI_FIELD(llama_context_params, rope_freq_scale),
      VELUMI_FIELD(llama_context_params, yarn_ext_factor), VELUMI_FIELD(llama_context_params, yarn_attn_factor),
      VELUMI_FIELD(llama_context_params, yarn_beta_fast), VELUMI_FIELD(llama_context_params, yarn_beta_slow),
      VELUMI_FIELD(llama_context_params, yarn_orig_ctx), VELUMI_FIELD(llama_context_params, defrag_thold),
      VELUMI_FIELD(llama_context_params, cb_eval), VELUMI_FIELD(llama_context_params, cb_eval_user_data),
      VELUMI_FIELD(llama_context_params, type_k), VELUMI_FIELD(llama_context_params, type_v),
      VELUMI_FIELD(llama_context_params, moe_cache_size), VELUMI_FIELD(llama_context_params, abort_callback),
      VELUMI_FIELD(llama_context_params, abort_callback_data), VELUMI_FIELD(llama_context_params, embeddings),
      VELUMI_FIELD(llama_context_params, offload_kqv), VELUMI_FIELD(llama_context_params, no_perf),
      VELUMI_FIELD(llama_context_params, op_offload), VELUMI_FIELD(llama_context_params, swa_full),
      VELUMI_FIELD(llama_context_params, kv_unified), VELUMI_FIELD(llama_context_params, samplers),
      VELUMI_FIELD(llama_context_params, n_samplers), VELUMI_FIELD(llama_context_params, ctx_other));

  // The 32-bit n_tokens is followed by pointers, so with 8-byte pointers four bytes of padding
  // come after it: the offsets run 0, 8, 16, 24, 32, 40, 48 and the size is 56.
  VELUMI_STRUCT(llama_batch, VELUMI_FIELD(llama_batch, n_tokens), VELUMI_FIELD(llama_batch, token),
                VELUMI_FIELD(llama_batch, embd), VELUMI_FIELD(llama_batch, pos), VELUMI_FIELD(llama_batch, n_seq_id),
                VELUMI_FIELD(llama_batch, seq_id), VELUMI_FIELD(llama_batch, logits));

  // With a single bool, the size and alignment are both 1 and the offset is 0. A second field in
  // the header would show up through the size alone.
  VELUMI_STRUCT(llama_sampler_chain_params, VELUMI_FIELD(llama_sampler_chain_params, no_perf));

  // Padding matters here because bools stand between wider fields. The bool warmup precedes the
  // 32-bit image_min_tokens and leaves three unused bytes, where a new bool could appear without
  // moving any later field.
  VELUMI_STRUCT(
      mtmd_context_params, VELUMI_FIELD(mtmd_context_params, use_gpu), VELUMI_FIELD(mtmd_context_params, device),
      VELUMI_FIELD(mtmd_context_params, print_timings), VELUMI_FIELD(mtmd_context_params, n_threads),
      VELUMI_FIELD(mtmd_context_params, image_marker), VELUMI_FIELD(mtmd_context_params, media_marker),
      VELUMI_FIELD(mtmd_context_params, flash_attn_type), VELUMI_FIELD(mtmd_context_params, warmup),
      VELUMI_FIELD(mtmd_context_params, image_min_tokens), VELUMI_FIELD(mtmd_context_params, image_max_tokens),
      VELUMI_FIELD(mtmd_context_params, cb_eval), VELUMI_FIELD(mtmd_context_params, cb_eval_user_data),
      VELUMI_FIELD(mtmd_context_params, batch_max_tokens), VELUMI_FIELD(mtmd_context_params, progress_callback),
      VELUMI_FIELD(mtmd_context_params, progress_callback_user_data));

  VELUMI_STRUCT(mtmd_input_text, VELUMI_FIELD(mtmd_input_text, text), VELUMI_FIELD(mtmd_input_text, text_len),
                VELUMI_FIELD(mtmd_input_text, add_special), VELUMI_FIELD(mtmd_input_text, parse_special));

  // The enumerations our structs store as 32-bit integers.
  EXPECT_EQ(sizeof(llama_split_mode), sizeof(std::int32_t));
  // C++ lets the compiler choose the width of an enumeration that has no fixed underlying type, so
  // four bytes is checked and not assumed.
  EXPECT_EQ(sizeof(llama_flash_attn_type), sizeof(std::int32_t));
  EXPECT_EQ(sizeof(ggml_type), sizeof(std::int32_t));
  // Values this time, not widths: if the header renumbered its chunk types, every layout check
  // above would still pass while image and audio chunks were told apart wrongly.
  EXPECT_EQ(MTMD_INPUT_CHUNK_TYPE_IMAGE, sys::abi::kMtmdInputChunkImage);
  EXPECT_EQ(MTMD_INPUT_CHUNK_TYPE_AUDIO, sys::abi::kMtmdInputChunkAudio);
}

#else

// Stands in when no header commit is defined. llama.h and mtmd.h are not included in that case, so
// this branch must not name any of their types.
TEST(LlamaAbi, StructsPassedByValueMatchTheShippedHeaders) {
  VELUMI_SKIP_MISSING_ENVIRONMENT() << "the llama.cpp headers were not extracted at configure time (the "
                                       "node-llama-cpp package's llama/gitRelease.bundle is missing: run "
                                       "scripts/setup.sh, then configure again)";
}

#endif

}  // namespace
}  // namespace velumi::llm
