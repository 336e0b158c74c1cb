/*
 * Loads WordPiece vocabularies and turns token ids back into text. Both loaders fill vocab_ and
 * then derive the reverse map vocab_r_ from it; from_json may also read added tokens and a
 * decoder. Added tokens sit in their own list, added_, which lookups in both directions consult
 * before the vocabulary, with added_by_id_ mapping an id to a position in that list.
 * add_special_tokens extends the list after loading, and decode reads everything through
 * id_to_token.
 */
#include "ml/common/tokenizer/hf_tokenizer.h"

#include <algorithm>
#include <limits>

#include "base/json/value.h"
#include "base/text/utf8.h"
#include "ml/common/config/json_config.h"

namespace velumi::ml {
namespace {

// The line without its trailing White_Space characters (valid UTF-8 in).
std::string_view trim_end_white_space(std::string_view line) {
  // end is the byte after the last character that is not white space, so inner spaces stay and a
  // blank line gives an empty view. Stepping by whole characters keeps the cut on a UTF-8
  // boundary.
  std::size_t end = 0;
  for (std::size_t i = 0; i < line.size();) {
    const Utf8Char c = next_utf8(line, i);
    i += c.length;
    if (!is_white_space(c.code)) end = i;
  }
  return line.substr(0, end);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again. from must
  // not be empty, since it would then match without end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The clean-up of the WordPiece decoder: spaces before punctuation and
// English contractions removed.
void cleanup(std::string& token) {
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {" .", "."},       {" ?", "?"},   {" !", "!"},   {" ,", ","},   {" ' ", "'"},  {" n't", "n't"},
      {" 'm", "'m"},     {" do not", " don't"},         {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  for (const auto& [from, to] : kRules) replace_all(token, from, to);
}

std::optional<std::uint32_t> as_u32(const json::Value& value) {
  // The range is checked before the cast, which would otherwise turn 4294967296 into 0.
  if (!value.is_number() || value.as_number().form != json::Number::Form::u64) return std::nullopt;
  if (value.as_number().u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value.as_number().u);
}

// A string member, `fallback` when absent or null.
Result<std::string> string_member(const json::Value& object, std::string_view name, std::string_view fallback) {
  const json::Value* value = object.find(name);
  if (!value || value->is_null()) return std::string(fallback);
  if (!value->is_string()) return fail("tokenizer member `{}` must be a string", name);
  return value->as_string();
}

// One past the largest id of a vocabulary. Its ids may have gaps (a line
// written twice, a "vocab" object that skips some), so its size may name an
// id in use.
std::uint64_t past_largest_id(const std::unordered_map<std::uint32_t, std::string>& tokens_by_id) {
  // The result needs 64 bits, because the largest id, 4294967295, gives 4294967296. Ids 0, 2 and 7
  // give 8 although there are only three, and an empty map gives 0.
  std::uint64_t past = 0;
  for (const auto& entry : tokens_by_id) past = std::max<std::uint64_t>(past, std::uint64_t{entry.first} + 1);
  return past;
}

}  // namespace

Result<HfTokenizer> HfTokenizer::from_wordpiece_vocab(const std::filesystem::path& vocab_file,
                                                      std::string unk_token) {
  const std::string text = VELUMI_TRY_VALUE(read_config_text(vocab_file));
  HfTokenizer tokenizer;
  tokenizer.unk_token_ = std::move(unk_token);
  std::uint32_t index = 0;
  // index advances on blank lines too, so ids stay equal to line numbers. A newline at the end of
  // the file adds no token, because begin has then reached the end of the text.
  for (std::size_t begin = 0; begin < text.size(); ++index) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    tokenizer.vocab_.insert_or_assign(std::string(trim_end_white_space(std::string_view(text).substr(begin, end - begin))),
                                      index);
    begin = end + 1;
  }
  // A token written twice keeps its last line; the earlier id names nothing.
  for (const auto& [token, id] : tokenizer.vocab_) tokenizer.vocab_r_.emplace(id, token);
  return tokenizer;
}

Result<HfTokenizer> HfTokenizer::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(json_config_error(parsed.error()));
  const json::Value& root = *parsed;
  if (!root.is_object()) return fail("tokenizer file is not a JSON object");

  const json::Value* model = root.find("model");
  if (!model || !model->is_object()) return fail("tokenizer file has no `model` object");
  const json::Value* type = model->find("type");
  if (!type || !type->is_string()) return fail("tokenizer model has no `type`");
  if (type->as_string() != "WordPiece")
    return fail("unsupported tokenizer model `{}`: only WordPiece is supported", type->as_string());

  HfTokenizer tokenizer;
  tokenizer.unk_token_ = VELUMI_TRY_VALUE(string_member(*model, "unk_token", "[UNK]"));
  const json::Value* vocab = model->find("vocab");
  if (!vocab || !vocab->is_object()) return fail("WordPiece model has no `vocab` object");
  for (const json::Member& entry : vocab->as_object()) {
    auto id = as_u32(entry.value);
    if (!id) return fail("vocabulary id of `{}` is not an unsigned 32-bit integer", entry.name);
    tokenizer.vocab_.insert_or_assign(entry.name, *id);
  }
  for (const auto& [token, id] : tokenizer.vocab_) tokenizer.vocab_r_.insert_or_assign(id, token);

  if (const json::Value* added = root.find("added_tokens"); added && !added->is_null()) {
    if (!added->is_array()) return fail("tokenizer member `added_tokens` must be an array");
    for (const json::Value& item : added->as_array()) {
      const json::Value* id = item.is_object() ? item.find("id") : nullptr;
      const json::Value* content = item.is_object() ? item.find("content") : nullptr;
      const json::Value* special = item.is_object() ? item.find("special") : nullptr;
      if (!id || !as_u32(*id) || !content || !content->is_string() || (special && !special->is_bool()))
        return fail("added token {} needs an `id`, a `content` string and a boolean `special`",
                    item.is_object() && content && content->is_string() ? "`" + content->as_string() + "`" : "entry");
      // A missing "special" counts as false.
      tokenizer.add_token({*as_u32(*id), content->as_string(), special && special->as_bool()});
    }
  }

  if (const json::Value* decoder = root.find("decoder"); decoder && !decoder->is_null()) {
    const json::Value* kind = decoder->is_object() ? decoder->find("type") : nullptr;
    if (!kind || !kind->is_string()) return fail("tokenizer decoder has no `type`");
    if (kind->as_string() != "WordPiece")
      return fail("unsupported tokenizer decoder `{}`: only WordPiece is supported", kind->as_string());
    WordPieceDecoder wordpiece;
    wordpiece.prefix = VELUMI_TRY_VALUE(string_member(*decoder, "prefix", "##"));
    if (const json::Value* clean = decoder->find("cleanup"); clean && !clean->is_null()) {
      if (!clean->is_bool()) return fail("tokenizer member `cleanup` must be a boolean");
      wordpiece.cleanup = clean->as_bool();
    }
    tokenizer.decoder_ = std::move(wordpiece);
  }
  return tokenizer;
}

void HfTokenizer::add_token(AddedToken token) {
  // The flag is recorded before the early return below, so a token added earlier as ordinary can
  // still become special; nothing takes the flag back.
  if (token.special) special_.insert(token.content);
  auto known = std::ranges::find(added_, token.content, &AddedToken::content);
  // Content identifies an added token: a repeat keeps the first id and position, and any other id
  // it brings is dropped.
  if (known != added_.end()) {
    known->special = known->special || token.special;
    return;
  }
  // The size before push_back is the index the new token is about to get. These indices stay valid
  // because added_ only grows and is never reordered.
  added_by_id_[token.id] = added_.size();
  added_.push_back(std::move(token));
}

Result<void> HfTokenizer::add_special_tokens(std::span<const std::string> contents) {
  // New tokens take ids from past the vocabulary's largest id and every
  // added id on: no token holds one of those.
  std::uint64_t next = past_largest_id(vocab_r_);
  for (const AddedToken& added : added_) next = std::max<std::uint64_t>(next, std::uint64_t{added.id} + 1);
  // Every id is chosen before any token is added, so a refusal adds none.
  std::vector<AddedToken> tokens;
  // Holds the ids planned in this call, which token_to_id cannot see yet, so a new token listed
  // twice gets one id. The keys are views into contents, which outlives the map.
  std::unordered_map<std::string_view, std::uint32_t> fresh;
  // With vocabulary ids 0 to 4, "[CLS]" at 2 and nothing added before, the list "[CLS]", "<x>",
  // "<x>" gets the ids 2, 5, 5.
  for (const std::string& content : contents) {
    std::optional<std::uint32_t> id = token_to_id(content);
    if (auto planned = fresh.find(content); !id && planned != fresh.end()) id = planned->second;
    if (!id) {
      // next is 64 bits wide so that it can pass kMaxTokenId and be caught here instead of
      // wrapping round to id 0.
      if (next > kMaxTokenId)
        return fail("failed to add special token `{}`: every 32-bit token id after the vocabulary is taken", content);
      id = static_cast<std::uint32_t>(next++);
      fresh.emplace(content, *id);
    }
    // A token of the vocabulary is queued too, under its own id; add_token then lists it in added_
    // and marks it special.
    tokens.push_back({*id, content, true});
  }
  for (AddedToken& token : tokens) add_token(std::move(token));
  return {};
}

std::optional<std::string_view> HfTokenizer::id_to_token(std::uint32_t id) const {
  // The returned view points into added_ or vocab_r_, so it must not outlive the tokenizer, and
  // adding tokens can invalidate it when added_ reallocates.
  if (auto added = added_by_id_.find(id); added != added_by_id_.end()) return added_[added->second].content;
  if (auto token = vocab_r_.find(id); token != vocab_r_.end()) return token->second;
  return std::nullopt;
}

std::optional<std::uint32_t> HfTokenizer::token_to_id(std::string_view token) const {
  auto added = std::ranges::find(added_, token, &AddedToken::content);
  if (added != added_.end()) return added->id;
  if (auto found = vocab_.find(std::string(token)); found != vocab_.end()) return found->second;
  return std::nullopt;
}

bool HfTokenizer::is_special(std::string_view token) const { return special_.contains(std::string(token)); }

std::string HfTokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  std::string text;
  // Counts the tokens written, not the ids read, so ids skipped at the start cause no leading
  // space.
  std::size_t kept = 0;
  for (std::uint32_t id : ids) {
    auto token = id_to_token(id);
    if (!token || (skip_special_tokens && is_special(*token))) continue;
    if (!decoder_) {
      if (kept++ > 0) text += ' ';
      text += *token;
      continue;
    }
    std::string piece;
    // The first token is written whole, even with the prefix on it. With prefix "##", the tokens
    // "play", "##ing", "now" give "playing now". An empty prefix matches each later token and
    // joins them all without spaces.
    if (kept++ == 0) {
      piece = *token;
    } else if (token->starts_with(decoder_->prefix)) {
      piece = token->substr(decoder_->prefix.size());
    } else {
      piece = " " + std::string(*token);
    }
    // Clean-up sees one piece at a time, including the space put before it: a later token ","
    // arrives as " ," and loses the space. A pattern spread over two tokens is not matched.
    if (decoder_->cleanup) cleanup(piece);
    text += piece;
  }
  return text;
}

}  // namespace velumi::ml
