#pragma once
// Writes a tiny llama-architecture GGUF model that the real llama.cpp loads:
// 2 layers, n_embd 64, 4 heads, n_ff 128, context 256, an SPM vocabulary of
// <unk>, <s>, </s>, the 256 byte tokens <0x00>…<0xFF> (type 6) and the
// control tokens <|im_start|> and <|im_end|> (type 3), and a ChatML chat
// template. Weights are seeded random F32 values: replies are garbage text,
// but every structural property (token ids, stop tokens, counts) holds.
//
//   auto path = dir / "tiny.gguf";
//   VELUMI_TRY(write_tiny_gguf(path));                       // defaults
//   TinyGgufOptions o; o.zero_output = true;                 // greedy then always picks token 0
//   VELUMI_TRY(write_tiny_gguf(path, o));

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace velumi::llm::testing {

// ChatML, as Qwen-style models carry it.
inline constexpr const char* kTinyChatTemplate =
    "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + "
    "'<|im_end|>' + '\\n' }}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

struct TinyGgufOptions {
  std::uint64_t seed = 1;
  std::uint32_t context_length = 256;
  // Metadata key the chat template is written under; none writes no template.
  std::optional<std::string> chat_template_key = "tokenizer.ggml.chat_template";
  std::string chat_template = kTinyChatTemplate;
  // Tokens before the standard vocabulary: each {text, type}. Type 1 is
  // normal, 3 control, 6 byte. A normal token with empty text renders to
  // an empty text.
  std::vector<std::pair<std::string, std::int32_t>> leading_tokens;
  // Which token ends a sequence: "</s>" by default, "<|im_end|>" with this.
  bool eos_is_im_end = false;
  // All-zero output projection: every logit is 0, so greedy sampling picks
  // the first token of the vocabulary (index 0) every time.
  bool zero_output = false;
  // Extra metadata strings (key, value).
  std::vector<std::pair<std::string, std::string>> extra_strings;
};

// Token ids of the written vocabulary (with `n` leading tokens before it).
struct TinyVocab {
  std::int32_t unk, bos, eos, first_byte, im_start, im_end, size;
};
TinyVocab tiny_vocab(const TinyGgufOptions& options = {});

Result<void> write_tiny_gguf(const std::filesystem::path& path, const TinyGgufOptions& options = {});

}  // namespace velumi::llm::testing
