// Fuzz target: the tokenizer loader, on any text as a "tokenizer.json" and
// as a "vocab.txt". Neither may crash, and for what loads:
//  - a special token added on top gets an id that named nothing before and
//    names it now, and keeps it (unless the file gave it another's id), or,
//    when no 32-bit id is free, none of them is added;
//  - decoding any ids gives UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fuzz/require.h"
#include "base/fuzz/scratch_directory.h"
#include "base/text/utf8.h"
#include "ml/common/tokenizer/hf_tokenizer.h"

namespace {

namespace fs = std::filesystem;
using velumi::ml::HfTokenizer;

using velumi::fuzz::require;

// What the recognisers add, one token no file holds, and one twice.
const std::vector<std::string> kSpecials = {"[CLS]", "[SEP]", "[PAD]", "[MASK]", "[UNK]", "<extra>", "[CLS]"};

const fs::path& vocab_file() {
  static const fs::path file = velumi::fuzz::scratch_directory("tokenizer-fuzz") / "vocab.txt";
  return file;
}

// True when each of the tokens that it knows maps to an id that maps back
// to it; a file may give two tokens one id, which no addition can mend.
bool consistent(const HfTokenizer& tokenizer) {
  for (const std::string& content : kSpecials)
    if (auto id = tokenizer.token_to_id(content); id && tokenizer.id_to_token(*id) != content) return false;
  return true;
}

void check(HfTokenizer tokenizer) {
  const HfTokenizer before = tokenizer;
  // A refusal (no free id left in 32 bits) adds none of the tokens.
  const bool added = tokenizer.add_special_tokens(kSpecials).has_value();
  if (!added) require(tokenizer.added_tokens().size() == before.added_tokens().size());
  for (const std::string& content : added ? kSpecials : std::vector<std::string>{}) {
    auto id = tokenizer.token_to_id(content);
    require(id.has_value());
    if (!consistent(before)) continue;
    require(tokenizer.id_to_token(*id) == content);
    if (auto known = before.token_to_id(content))
      require(*id == *known);
    else
      require(!before.id_to_token(*id).has_value());
  }

  std::vector<std::uint32_t> ids;
  const auto count = static_cast<std::uint32_t>(tokenizer.vocab_size() + tokenizer.added_tokens().size());
  for (std::uint32_t id = 0; id <= count + 1 && ids.size() < 512; ++id) ids.push_back(id);
  for (const auto& added : tokenizer.added_tokens()) ids.push_back(added.id);
  ids.push_back(0xFFFFFFFFu);
  for (bool skip : {false, true}) require(velumi::is_valid_utf8(tokenizer.decode(ids, skip)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto tokenizer = HfTokenizer::from_json(text)) check(std::move(*tokenizer));

  std::ofstream(vocab_file(), std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(size));
  if (auto tokenizer = HfTokenizer::from_wordpiece_vocab(vocab_file())) check(std::move(*tokenizer));
  return 0;
}
