/*
 * Builds a small llama model file in memory and writes it to disk in one go. The token ids come
 * from one function and the token list from another, so the two must keep the same order. Metadata
 * goes straight into a byte buffer as it is added, while tensors are held back until the end,
 * because their descriptions, with offsets, must precede the weight data. Weights come from one
 * seeded generator, which makes the order of the tensor calls part of the result.
 */
#include "llm/testing/tiny_gguf.h"

#include <cstring>
#include <fstream>
#include <random>
#include <span>

#include <fmt/format.h>

namespace velumi::llm::testing {

namespace {

constexpr std::uint32_t kEmbd = 64;
constexpr std::uint32_t kLayers = 2;
constexpr std::uint32_t kHeads = 4;
constexpr std::uint32_t kFeedForward = 128;
// GGUF's default alignment. No `general.alignment` key is written, so a reader assumes 32;
// changing this value alone would misplace the tensors.
constexpr std::uint64_t kAlignment = 32;

enum GgufType : std::uint32_t {
  kU32 = 4,
  kI32 = 5,
  kF32 = 6,
  kString = 8,
  kArray = 9,
};

// A GGUF v3 file assembled in memory.
class GgufBuilder {
 public:
  void u32(std::string_view key, std::uint32_t value) {
    key_header(key, kU32);
    put(value);
  }
  void f32(std::string_view key, float value) {
    key_header(key, kF32);
    put(value);
  }
  void str(std::string_view key, std::string_view value) {
    key_header(key, kString);
    put_string(value);
  }
  void str_array(std::string_view key, std::span<const std::string> values) {
    key_header(key, kArray);
    put(static_cast<std::uint32_t>(kString));
    // An array stores its element type and count once, then the bare elements; strings still carry
    // their own length.
    put(static_cast<std::uint64_t>(values.size()));
    for (const auto& v : values) put_string(v);
  }
  void i32_array(std::string_view key, std::span<const std::int32_t> values) {
    key_header(key, kArray);
    put(static_cast<std::uint32_t>(kI32));
    put(static_cast<std::uint64_t>(values.size()));
    for (auto v : values) put(v);
  }
  void f32_array(std::string_view key, std::span<const float> values) {
    key_header(key, kArray);
    put(static_cast<std::uint32_t>(kF32));
    put(static_cast<std::uint64_t>(values.size()));
    for (auto v : values) put(v);
  }

  // An F32 tensor; dims innermost first.
  void tensor(std::string name, std::vector<std::uint64_t> dims, std::vector<float> data) {
    // The product of `dims` must equal the length of `data`: offsets are computed from `data`, but
    // a reader sizes the tensor from `dims`.
    tensors_.push_back({std::move(name), std::move(dims), std::move(data)});
  }

  // Lays out magic, version, tensor count, metadata count, metadata, tensor descriptions, then
  // padded data. Numbers are copied in the host's byte order.
  std::string finish() const {
    std::string out;
    auto raw = [&out](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
    auto u32v = [&](std::uint32_t v) { raw(&v, 4); };
    auto u64v = [&](std::uint64_t v) { raw(&v, 8); };
    out += "GGUF";
    u32v(3);
    u64v(tensors_.size());
    u64v(kv_count_);
    out += kv_;
    std::uint64_t offset = 0;
    for (const auto& t : tensors_) {
      u64v(t.name.size());
      out += t.name;
      u32v(static_cast<std::uint32_t>(t.dims.size()));
      for (auto d : t.dims) u64v(d);
      u32v(0);  // F32
      // Offsets count from the start of the data section, not of the file. With default options
      // the embedding takes 64 * 261 * 4 = 66816 bytes, already a multiple of 32, so the second
      // tensor gets offset 66816.
      u64v(offset);
      offset += aligned(t.data.size() * sizeof(float));
    }
    // The data section must start on an aligned position, and each tensor below is padded by the
    // same rounding that produced its offset. The two loops must walk the tensors in the same
    // order.
    out.resize(aligned(out.size()), '\0');
    for (const auto& t : tensors_) {
      raw(t.data.data(), t.data.size() * sizeof(float));
      out.resize(aligned(out.size()), '\0');
    }
    return out;
  }

 private:
  struct Tensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::vector<float> data;
  };

  // Rounds up to a multiple of 32: 0 stays 0, 1 becomes 32, 64 stays 64.
  static std::uint64_t aligned(std::uint64_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

  template <class T>
  void put(T value) {
    kv_.append(reinterpret_cast<const char*>(&value), sizeof(T));
  }
  void put_string(std::string_view s) {
    put(static_cast<std::uint64_t>(s.size()));
    kv_.append(s);
  }
  void key_header(std::string_view key, GgufType type) {
    // Counts keys, not values, so an array adds one. The total goes into the file header, so an
    // entry that skipped this method would make the count wrong.
    ++kv_count_;
    put_string(key);
    put(static_cast<std::uint32_t>(type));
  }

  std::string kv_;
  std::uint64_t kv_count_ = 0;
  std::vector<Tensor> tensors_;
};

}  // namespace

// Computes ids from the order in which the writer appends tokens. With no leading tokens: unk 0,
// bos 1, `</s>` 2, bytes 3 to 258, im_start 259, im_end 260, size 261. Two leading tokens shift
// the ids by 2 and make the size 263.
TinyVocab tiny_vocab(const TinyGgufOptions& options) {
  const auto n = static_cast<std::int32_t>(options.leading_tokens.size());
  TinyVocab v{};
  v.unk = n;
  v.bos = n + 1;
  v.first_byte = n + 3;
  v.im_start = n + 3 + 256;
  v.im_end = n + 4 + 256;
  v.eos = options.eos_is_im_end ? v.im_end : n + 2;
  v.size = n + 5 + 256;
  return v;
}

Result<void> write_tiny_gguf(const std::filesystem::path& path, const TinyGgufOptions& options) {
  const TinyVocab vocab = tiny_vocab(options);
  std::vector<std::string> tokens;
  std::vector<std::int32_t> types;
  for (const auto& [text, type] : options.leading_tokens) {
    tokens.push_back(text);
    types.push_back(type);
  }
  tokens.insert(tokens.end(), {"<unk>", "<s>", "</s>"});
  // Type 2 marks the unknown token; `<s>` and `</s>` are control tokens. Types and texts are
  // parallel lists, so both must grow together.
  types.insert(types.end(), {2, 3, 3});
  for (int b = 0; b < 256; ++b) {
    tokens.push_back(fmt::format("<0x{:02X}>", b));
    types.push_back(6);
  }
  tokens.insert(tokens.end(), {"<|im_start|>", "<|im_end|>"});
  types.insert(types.end(), {3, 3});
  const std::vector<float> scores(tokens.size(), 0.0f);

  GgufBuilder gguf;
  gguf.str("general.architecture", "llama");
  gguf.str("general.name", "velumi-tiny");
  gguf.u32("llama.context_length", options.context_length);
  gguf.u32("llama.embedding_length", kEmbd);
  gguf.u32("llama.block_count", kLayers);
  gguf.f32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf.u32("llama.feed_forward_length", kFeedForward);
  gguf.u32("llama.attention.head_count", kHeads);
  gguf.str("tokenizer.ggml.model", "llama");
  gguf.str_array("tokenizer.ggml.tokens", tokens);
  gguf.i32_array("tokenizer.ggml.token_type", types);
  gguf.f32_array("tokenizer.ggml.scores", scores);
  gguf.u32("tokenizer.ggml.unknown_token_id", static_cast<std::uint32_t>(vocab.unk));
  gguf.u32("tokenizer.ggml.bos_token_id", static_cast<std::uint32_t>(vocab.bos));
  gguf.u32("tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(vocab.eos));
  // An empty template is still written as long as the key is set.
  if (options.chat_template_key) gguf.str(*options.chat_template_key, options.chat_template);
  for (const auto& [key, value] : options.extra_strings) gguf.str(key, value);

  // Weights are drawn in the order of the calls below, so adding or moving a random tensor changes
  // the ones after it, even with the same seed.
  std::mt19937_64 rng(options.seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  auto random = [&](std::size_t n, float scale) {
    std::vector<float> data(n);
    for (float& x : data) x = uniform(rng) * scale;
    return data;
  };
  auto ones = [](std::size_t n) { return std::vector<float>(n, 1.0f); };
  const auto n_vocab = static_cast<std::uint64_t>(vocab.size);
  const float projection = 1.0f / 8.0f;  // ~1/sqrt(n_embd)

  gguf.tensor("token_embd.weight", {kEmbd, n_vocab}, random(kEmbd * n_vocab, 1.0f));
  for (std::uint32_t i = 0; i < kLayers; ++i) {
    const std::string blk = fmt::format("blk.{}.", i);
    gguf.tensor(blk + "attn_norm.weight", {kEmbd}, ones(kEmbd));
    gguf.tensor(blk + "attn_q.weight", {kEmbd, kEmbd}, random(kEmbd * kEmbd, projection));
    gguf.tensor(blk + "attn_k.weight", {kEmbd, kEmbd}, random(kEmbd * kEmbd, projection));
    gguf.tensor(blk + "attn_v.weight", {kEmbd, kEmbd}, random(kEmbd * kEmbd, projection));
    gguf.tensor(blk + "attn_output.weight", {kEmbd, kEmbd}, random(kEmbd * kEmbd, projection));
    gguf.tensor(blk + "ffn_norm.weight", {kEmbd}, ones(kEmbd));
    gguf.tensor(blk + "ffn_gate.weight", {kEmbd, kFeedForward}, random(kEmbd * kFeedForward, projection));
    gguf.tensor(blk + "ffn_up.weight", {kEmbd, kFeedForward}, random(kEmbd * kFeedForward, projection));
    gguf.tensor(blk + "ffn_down.weight", {kFeedForward, kEmbd}, random(kFeedForward * kEmbd, projection));
  }
  gguf.tensor("output_norm.weight", {kEmbd}, ones(kEmbd));
  // Being the last tensor, this one can be zeroed without disturbing the draws before it: with
  // equal seeds and vocabulary, both settings share the other weights.
  gguf.tensor("output.weight", {kEmbd, n_vocab},
              options.zero_output ? std::vector<float>(kEmbd * n_vocab, 0.0f) : random(kEmbd * n_vocab, 1.0f));

  const std::string bytes = gguf.finish();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("failed to write `{}`", path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) return fail("failed to write `{}`", path.string());
  return {};
}

}  // namespace velumi::llm::testing
