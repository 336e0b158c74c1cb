#pragma once
// A tokenizer of the Hugging Face tokenizer format, for decoding: a WordPiece
// vocabulary (from a "vocab.txt" or the model of a "tokenizer.json"), the
// added tokens on top of it, and an optional decoder.
//
//   auto tokenizer = HfTokenizer::from_wordpiece_vocab(vocab_path);
//   VELUMI_TRY(tokenizer->add_special_tokens({"[CLS]", "[SEP]"}));
//   std::string text = tokenizer->decode(ids, /*skip_special_tokens=*/true);
//
// Decoding turns every id into its token (an added token first, then the
// vocabulary), drops ids that name no token and, when asked, special tokens;
// without a decoder the tokens are joined with one space, with the WordPiece
// decoder continuation pieces ("##…") are glued to the token before them.
// Encoding text is not needed by any model here and is not provided.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error/error.h"

namespace velumi::ml {

class HfTokenizer {
 public:
  static constexpr std::uint64_t kMaxTokenId = 0xFFFF'FFFF;

  struct AddedToken {
    std::uint32_t id = 0;
    std::string content;
    bool special = false;

    bool operator==(const AddedToken&) const = default;
  };

  struct WordPieceDecoder {
    std::string prefix = "##";
    bool cleanup = true;
  };

  // A WordPiece model from a vocabulary file: one token a line, its id the
  // line number from 0, trailing white space of a line dropped; the unknown
  // token `unk_token`. Fails with "failed to read {path}" when the file cannot
  // be read or is not UTF-8.
  static Result<HfTokenizer> from_wordpiece_vocab(const std::filesystem::path& vocab_file,
                                                  std::string unk_token = "[UNK]");
  // The text of a "tokenizer.json". Only WordPiece models are read: another
  // model type fails with "unsupported tokenizer model `{type}`: only WordPiece
  // is supported", a decoder other than WordPiece likewise.
  static Result<HfTokenizer> from_json(std::string_view text);

  // Adds tokens flagged special (not normalised, no stripping, not single
  // words), in order. A token already in the vocabulary or already added
  // keeps its id (and becomes special); a new one gets the next free id: one
  // past the vocabulary's size and every added id, held by no vocabulary
  // token. Fails, adding none, when a new token finds no free 32-bit id.
  Result<void> add_special_tokens(std::span<const std::string> contents);

  std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

  std::optional<std::string_view> id_to_token(std::uint32_t id) const;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // The added tokens in the order they were added.
  const std::vector<AddedToken>& added_tokens() const { return added_; }
  // Tokens of the model's vocabulary (added tokens not counted).
  std::size_t vocab_size() const { return vocab_.size(); }
  const std::string& unk_token() const { return unk_token_; }
  const std::optional<WordPieceDecoder>& decoder() const { return decoder_; }

 private:
  void add_token(AddedToken token);
  bool is_special(std::string_view token) const;

  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::unordered_map<std::uint32_t, std::string> vocab_r_;
  std::string unk_token_ = "[UNK]";
  std::vector<AddedToken> added_;
  std::unordered_map<std::uint32_t, std::size_t> added_by_id_;
  std::unordered_set<std::string> special_;
  std::optional<WordPieceDecoder> decoder_;
};

}  // namespace velumi::ml
